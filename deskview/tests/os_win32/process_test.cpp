/*
 * Exercises the Windows process layer by starting the helper child program with a mode word as its
 * first argument, then checking its exit code or the text it writes into a TempFolder. child
 * builds the options and lines_of splits what the child wrote. The tests cover exit codes,
 * argument quoting, environment and working folder, stream redirection, timed waits and kill,
 * failed starts, shell_open, and split_command_line's reading of a raw command line.
 */
#include "deskview/os/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32_test_support.h"

namespace deskview::os {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Only the program and arguments are set, so each test adds just the options it checks and leaves
// the rest at their defaults.
ProcessOptions child(std::vector<std::string> arguments) {
  ProcessOptions o;
  o.program = WEMLO_OS_TEST_CHILD;
  o.arguments = std::move(arguments);
  return o;
}

// Lines without their ends; a child's C runtime writes its text streams with CR LF.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each '\n' closes a line, and text after the last newline is dropped: "a\r\nb\n" gives {"a",
  // "b"}, but "a\r\nb" gives only {"a"}.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
    // Only one trailing CR is removed, so a line that itself ends in '\r' before the CR LF would
    // keep one.
    if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
  }
  return lines;
}

TEST(Win32Process, ExitCodesComeBackWhole) {
  // Codes above 255 show the status is not cut to a byte; 256 would read back as 0 and 1603 as 67
  // if it were.
  for (const char* code : {"0", "1", "3", "255", "256", "1603"}) {
    SCOPED_TRACE(code);
    auto p = start_process(child({"exit", code}));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_GT(p->id(), 0);
    const ExitStatus status = p->wait();
    EXPECT_EQ(status.code, std::stoi(code));
    EXPECT_FALSE(status.abnormal());
    // After wait, try_wait answers the same status again, so an ended process can still be asked.
    EXPECT_EQ(p->try_wait()->code, status.code);
  }
}

TEST(Win32Process, ArgumentsReachTheChildAsWritten) {
  TempFolder root;
  // Each entry tests a quoting rule: an empty word, an inner quote, a trailing backslash,
  // backslashes before a quote, non-ASCII text and a tab.
  const std::vector<std::string> arguments = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slashes\\\"", "\"quoted\"",
      "кириллица ✓", "tab\there"};
  // The child reads them once straight from the wide command line and once through the OS layer,
  // as both programs do.
  struct Reader {
    const char* mode;
    const char8_t* file;
  };
  // Each reader writes the words it received after its mode and output path, one per line, so the
  // file must equal `arguments` exactly.
  for (const Reader& reader : {Reader{"args", u8"args.txt"}, Reader{"own-args", u8"own-args.txt"}}) {
    SCOPED_TRACE(reader.mode);
    std::vector<std::string> args = {reader.mode, root.text(reader.file)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto p = start_process(child(args));
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_EQ(p->wait().code, 0);
    // Only '\n' splits lines, so the embedded tab stays inside its word.
    EXPECT_EQ(lines_of(root.read(reader.file)), arguments);
  }
}

TEST(Win32Process, NoWindowEnvironmentAndWorkingFolder) {
  TempFolder root;
  fs::create_directory(root.path() / "session");
  struct Case {
    bool no_window;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.no_window);
    // In "report" mode the child writes three lines: its working folder, the value of the named
    // variable, and its console state.
    ProcessOptions o = child({"report", root.text(u8"report.txt"), "WEMLO_SESSION"});
    // A Cyrillic value checks that non-ASCII text passes through the environment block; Path
    // points at a folder that does not exist.
    o.environment = {{"WEMLO_SESSION", "сессия 1"}, {"Path", "C:\\nowhere"}};
    o.working_directory = root.path() / "session";
    o.no_window = c.no_window;
    auto p = start_process(o);
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_EQ(p->wait().code, 0);
    const auto lines = lines_of(root.read(u8"report.txt"));
    ASSERT_EQ(lines.size(), 3u);
    // The working folder comes back as Windows path text, so it is compared with root.text rather
    // than the filesystem path.
    EXPECT_EQ(lines[0], root.text(u8"session"));
    EXPECT_EQ(lines[1], "сессия 1");
    // Started without a console window, the child has none; the test runner's console is
    // shared otherwise, when it has one.
    if (c.no_window) {
      EXPECT_EQ(lines[2], "no console");
    }
  }
}

TEST(Win32Process, StreamsGoToFilesAndNul) {
  TempFolder root;
  // err.txt starts with "kept", so append_to can be told apart from truncation by "kept" staying
  // first.
  root.write(u8"in.txt", "from stdin\n");
  root.write(u8"err.txt", "kept\n");
  ProcessOptions o = child({"streams"});
  o.std_in = StdStream::to_file(root.path() / "in.txt");
  o.std_out = StdStream::to_file(root.path() / "out.txt");
  // stdin and stdout use to_file, while stderr appends to what is already there.
  o.std_err = StdStream::append_to(root.path() / "err.txt");
  auto p = start_process(o);
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->wait().code, 0);
  // The child writes "to stdout" first and then echoes the line it read from stdin.
  EXPECT_EQ(lines_of(root.read(u8"out.txt")), (std::vector<std::string>{"to stdout", "from stdin"}));
  EXPECT_EQ(lines_of(root.read(u8"err.txt")), (std::vector<std::string>{"kept", "to stderr"}));

  // All three streams go to the null device; nothing can be read back, so only a clean exit is
  // checked.
  o.std_in = StdStream::null();
  o.std_out = StdStream::null();
  o.std_err = StdStream::null();
  auto quiet = start_process(o);
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  EXPECT_EQ(quiet->wait().code, 0);
}

TEST(Win32Process, WaitForTimesOutAndKillEnds) {
  // In "sleep" mode the child keeps running until it is killed.
  auto p = start_process(child({"sleep"}));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_FALSE(p->try_wait().has_value());
  // query_exit can fail as a call, so a running child is an outer success holding an empty inner
  // value.
  const auto running = p->query_exit();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_FALSE(running->has_value()) << "a running child has no exit code yet";
  // A short timed wait returns empty and leaves the child running.
  EXPECT_FALSE(p->wait_for(std::chrono::milliseconds(50)).has_value());
  ASSERT_TRUE(p->kill().has_value());
  // The generous limit covers a slow teardown after kill; a killed child reports exit code 1 here.
  const auto status = p->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(p->query_exit().value()->code, 1);
  EXPECT_TRUE(p->kill().has_value()) << "a second kill after the end is harmless";
}

TEST(Win32Process, ProgramsThatCannotStartAnswerTheSystemText) {
  TempFolder root;
  // A file named .exe that is not a real image, a missing file and a folder must each fail with a
  // non-empty system message.
  root.write(u8"not-a-program.exe", "MZ but nothing more");
  struct Case {
    fs::path program;
  };
  for (const Case& c : {Case{root.path() / "missing.exe"}, Case{root.path() / "not-a-program.exe"},
                        Case{root.path()}}) {
    SCOPED_TRACE(c.program.string());
    ProcessOptions o;
    o.program = c.program;
    auto p = start_process(o);
    ASSERT_FALSE(p.has_value());
    EXPECT_FALSE(p.error().message.empty());
  }
}

TEST(Win32Process, ShellOpenStartsTheProgramWithWindowsParameters) {
  TempFolder root;
  const fs::path out = root.path() / "shell-args.txt";
  // The parameters are one raw command line, not a word list; the output path is quoted because
  // the temporary folder may contain spaces.
  const std::string parameters = "args \"" + windows_path_of(out).value() + "\" /S /UPDATE /R /ARGS \"two words\" x\\\"y";
  ASSERT_TRUE(shell_open(WEMLO_OS_TEST_CHILD, parameters).has_value());
  // The started program is on its own; its file appears when it has run.
  for (int i = 0; i < 600 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 100 && lines_of(root.read(u8"shell-args.txt")).size() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // x\"y becomes x"y because a backslash before a quote makes that quote literal.
  EXPECT_EQ(lines_of(root.read(u8"shell-args.txt")),
            (std::vector<std::string>{"/S", "/UPDATE", "/R", "/ARGS", "two words", "x\"y"}));

  // A missing program is reported by shell_open's own return value.
  EXPECT_FALSE(shell_open(root.path() / "missing.exe", "").has_value());
}

// The same table the Linux layer answers with its own reading of the Windows rules.
TEST(Win32Process, CommandLineSplitsAsWindowsDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Worked cases: a\\b keeps both backslashes because no quote follows; a\\"b c" turns the pair
  // into one backslash and the quote opens a quoted span, giving a\b c; a\\\"b turns the pair into
  // one backslash and the odd one escapes the quote, giving a\"b.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"/S /UPDATE", {"/S", "/UPDATE"}},
      {"a\tb", {"a", "b"}},
      {"\"two words\" x", {"two words", "x"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"\"", {""}},
      {"\"ж ✓\" ж", {"ж ✓", "ж"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(c.line), c.words);
  }
}

}  // namespace
}  // namespace deskview::os
