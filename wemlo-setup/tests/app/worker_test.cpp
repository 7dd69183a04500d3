// The installation worker against the engine stand-in, run as a real child process from the
// engine.exe packed beside this test program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "deskview/error.h"
#include "deskview/os/registry.h"
#include "deskview/utf8.h"
#include "sandbox.h"
#include "texts.h"
#include "wemlo/setup/file_digest.h"
#include "wemlo/setup/installation_lookup.h"
#include "worker.h"

#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace wemlo::setup {
namespace {

using testing::Sandbox;
using testing::eventually;

// Each test gets a fresh Sandbox and a fresh shared status. Members are built in declaration
// order, so the environment already points into the temporary folder before anything reads it, and
// the status is destroyed before the folder is removed.
class WorkerTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so box already exists here. The data folder is where
  // the worker leaves its session folders and its check record, and this creates it before any
  // test starts.
  WorkerTest() { std::filesystem::create_directories(box.data_dir()); }

  // Both folders go in as Windows-form text, the same form that Sandbox::win gives the
  // engine-facing paths everywhere else. The shortcut choice defaults to off.
  InstallJob job(bool shortcut = false) {
    return InstallJob{Sandbox::win(box.data_dir()), Sandbox::win(target()), status, shortcut};
  }
  std::filesystem::path target() const { return box.root() / "Apps" / "Wemlo"; }
  // The attempt is begun under the status lock before the worker runs. Every test that calls
  // run_installation directly repeats that step first. The worker runs on this thread, so the
  // snapshot taken afterwards is the final state.
  InstallStatus run(bool shortcut = false) {
    status->with([&](InstallStatus& s) { try_begin_attempt(s, Sandbox::win(target())); });
    run_installation(job(shortcut));
    return status->snapshot();
  }
  // If the file is missing, read gives an empty string and parse throws, so the test fails. A test
  // that calls this therefore also requires that the worker wrote a record.
  nlohmann::json check_record() const {
    return nlohmann::json::parse(Sandbox::read(box.data_dir() / "last-install-check.json"));
  }

  Sandbox box;
  StatusHandle status = std::make_shared<SharedStatus>();
};

TEST_F(WorkerTest, FullInstallationIsVerifiedAndLeavesNoSession) {
  const InstallStatus end = run(/*shortcut=*/true);
  EXPECT_EQ(end.phase, Phase::done);
  EXPECT_EQ(end.stage, texts::kStageInstalled);
  EXPECT_EQ(end.percent, 100);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(box.session_folders(), 0u);

  // The record is compared byte for byte, which pins key order and formatting. The target goes
  // through json dump so its backslashes appear escaped, as the worker's own output would have
  // them.
  const std::string record = Sandbox::read(box.data_dir() / "last-install-check.json");
  EXPECT_EQ(record, "{\"appHashMatch\":true,\"engineExit\":0,\"journalSuccess\":true,"
                    "\"registrationMatch\":true,\"target\":" +
                        nlohmann::json(Sandbox::win(target())).dump() + ",\"uninstallerPresent\":true}");
  // The installed application must be byte-identical to the payload packed into the engine.
  EXPECT_EQ(Sandbox::read(target() / "wemlo-desktop.exe"), Sandbox::read(WEMLO_TEST_PAYLOAD));
  // The shortcut choice reached the engine.
  EXPECT_TRUE(std::filesystem::exists(box.desktop() / "Wemlo.desktop"));
}

// A profile whose name is not ASCII: the data folder, the journal the engine is told of and the
// target all live in it, and the engine must install and register that very folder, whatever the
// system's ANSI code page can spell.
TEST_F(WorkerTest, ProfileFolderWithANonAsciiName) {
  // A u8 literal makes the path from UTF-8, so the name survives whatever narrow code page the
  // host uses.
  const std::filesystem::path profile = box.root() / std::filesystem::path(u8"Zo\u00eb Test \u0416");
  const std::filesystem::path data_dir = profile / "AppData" / "Local" / "WemloInstaller";
  const std::filesystem::path target = profile / "AppData" / "Local" / "Wemlo";
  std::filesystem::create_directories(data_dir);
  // This is the same begin step as run(), with this test's own target, which is why run() cannot
  // be reused here.
  status->with([&](InstallStatus& s) { try_begin_attempt(s, Sandbox::win(target)); });
  run_installation(InstallJob{Sandbox::win(data_dir), Sandbox::win(target), status, false});
  const InstallStatus end = status->snapshot();
  // On failure the worker's error text is printed beside the phase.
  EXPECT_EQ(end.phase, Phase::done) << end.error.value_or("");
  EXPECT_EQ(Sandbox::read(target / "wemlo-desktop.exe"), Sandbox::read(WEMLO_TEST_PAYLOAD));
  // The folder the next installer run offers as its default.
  EXPECT_EQ(registered_install_dir().value_or("<none>"), Sandbox::win(target));
}

// The engine writes Wemlo.desktop only when WEMLO_INSTALL_DESKTOP_SHORTCUT is "1", so a missing
// file shows that the off choice arrived.
TEST_F(WorkerTest, ShortcutChoiceOffReachesTheEngine) {
  EXPECT_EQ(run(/*shortcut=*/false).phase, Phase::done);
  EXPECT_FALSE(std::filesystem::exists(box.desktop() / "Wemlo.desktop"));
}

// Each row describes one failure case: the control lines for the engine, then the exact error
// text, percent and check-record keys the worker must end with.
struct FailureRow {
  const char* name;
  std::string control;
  std::string error;
  std::uint8_t percent;
  nlohmann::json record;  // the keys to compare, or null when no record is expected to change
};

// gtest calls this overload when it prints a parameter, so failure messages show the row's name
// instead of its raw bytes.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class WorkerFailureTest : public WorkerTest, public ::testing::WithParamInterface<FailureRow> {};

// Every failing run, whatever its cause, must end in the error phase with the not-finished stage
// and must remove its session folder.
TEST_P(WorkerFailureTest, ReportsTheFailure) {
  const FailureRow& row = GetParam();
  std::string control = row.control;
  // "@TARGET@" is eight characters long. Only the first occurrence is replaced. For example,
  // "registry_folder=@TARGET@\\\n" becomes the target followed by one trailing backslash.
  if (auto at = control.find("@TARGET@"); at != std::string::npos)
    control.replace(at, 8, Sandbox::win(target()));
  box.control(control);
  const InstallStatus end = run();
  EXPECT_EQ(end.phase, Phase::error);
  EXPECT_EQ(end.stage, texts::kStageNotFinished);
  EXPECT_EQ(end.error.value_or("<none>"), row.error);
  EXPECT_EQ(end.percent, row.percent);
  EXPECT_EQ(box.session_folders(), 0u);
  const nlohmann::json record = check_record();
  // Only the keys a row lists are compared. at() throws when the record lacks one of them, so a
  // missing key fails the test.
  for (const auto& [key, value] : row.record.items()) EXPECT_EQ(record.at(key), value) << key;
}

// This is the text the worker gives for exit code 0. Rows use it where the engine exits cleanly
// but a later check on the installed files fails.
const std::string kCodeZero = exit_code_message(0);

// A crash ends the engine by a signal on Linux, where the OS layer reports 128 + signal as a shell
// does; on Windows by an access violation, whose code 0xC0000005 reads as a signed number.
#ifdef _WIN32
constexpr int kCrashCode = -1073741819;
#else
// SIGSEGV is 11, so 128 + 11 gives 139.
constexpr int kCrashCode = 139;
#endif

// Each row's name becomes its test-name suffix. Percent is 97 in every row where the engine runs
// its default journal and the journal is read. It is 3 where "checking" is the only progress
// state, and 0 where no progress state is read.
INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerFailureTest,
    ::testing::Values(
        FailureRow{"SilentExitZero", "journal=\n", std::string(texts::kNoConfirmation), 0,
                   {{"engineExit", 0}, {"journalSuccess", false}}},
        FailureRow{"SilentExitFive", "journal=\nexit=5\n", exit_code_message(5), 0, {{"engineExit", 5}}},
        FailureRow{"Crash", "crash=1\n", exit_code_message(kCrashCode), 97,
                   {{"engineExit", kCrashCode}, {"journalSuccess", true}}},
        FailureRow{"CheckFailedOnly", "journal=check_failed\nexit=1\n", std::string(texts::kAppCheckFailed), 0,
                   {{"engineExit", 1}}},
        FailureRow{"AppRunningBeforeCheckFailed", "journal=checking,app_running,check_failed\nexit=1\n",
                   std::string(texts::kAppRunning), 3, {{"engineExit", 1}}},
        FailureRow{"WrongApplicationDigest", "app=wrong\n", kCodeZero, 97,
                   {{"appHashMatch", false}, {"registrationMatch", true}, {"uninstallerPresent", true}}},
        FailureRow{"MissingUninstaller", "uninstaller=skip\n", kCodeZero, 97,
                   {{"appHashMatch", true}, {"uninstallerPresent", false}}},
        FailureRow{"OtherRegisteredVersion", "registry_version=0.1.6\n", kCodeZero, 97,
                   {{"registrationMatch", false}, {"appHashMatch", true}}},
        FailureRow{"RegisteredFolderWithTrailingBackslash", "registry_folder=@TARGET@\\\n", kCodeZero, 97,
                   {{"registrationMatch", false}}},
        FailureRow{"NoRegistration", "registry=skip\n", kCodeZero, 97, {{"registrationMatch", false}}},
        FailureRow{"SuccessButExitCodeTwo", "exit=2\n", exit_code_message(2), 97,
                   {{"engineExit", 2}, {"journalSuccess", true}, {"appHashMatch", true}}},
        FailureRow{"InvalidUtf8JournalReadsEmpty", "journal=@invalid_utf8,checking,success\n",
                   std::string(texts::kNoConfirmation), 0, {{"journalSuccess", false}}},
        FailureRow{"OtherSessionsLinesCountForNothing", "journal=@foreign\n", std::string(texts::kNoConfirmation),
                   0, {{"journalSuccess", false}}},
        // A journal past the bound reads as one that cannot be read, whatever lines follow.
        FailureRow{"JournalLargerThanAnyEngineWritesReadsEmpty", "journal_size=1048577\n",
                   std::string(texts::kNoConfirmation), 0,
                   {{"engineExit", 0}, {"journalSuccess", false}, {"appHashMatch", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, JournalAtTheBoundIsStillRead) {
  box.control("journal_size=" + std::to_string(kJournalMaxBytes - 512) + "\n");
  EXPECT_EQ(run().phase, Phase::done);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
// A huge journal, under an address-space limit smaller than it: the installer's worker in a child
// process of its own (this program again, running only the case below) must end the attempt as
// usual instead of the process.
TEST_F(WorkerTest, HugeJournalUnderAMemoryLimitEndsTheAttemptNotTheInstaller) {
  // Only the command built below sets this variable, so this branch runs only inside the child
  // process with its address space limited.
  if (std::getenv("WEMLO_WORKER_MEMORY_CASE")) {
    // The journal is 300 MiB (300 << 20 bytes), above the 192 MiB limit set below, so reading it
    // whole cannot fit.
    box.control("journal_size=" + std::to_string(300u << 20) + "\n");
    const InstallStatus end = run();
    EXPECT_EQ(end.phase, Phase::error);
    EXPECT_EQ(end.error.value_or("<none>"), texts::kNoConfirmation);
    return;
  }
  // Without prlimit the limit cannot be set, so the test is skipped rather than failed.
  if (std::system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
  // The child is this same test program, found through /proc, and its gtest filter runs only this
  // one case.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // prlimit --as caps the child's address space at 192 << 20 bytes. The child's output goes to
  // child.log so a failure can show it.
  const std::string command = "WEMLO_WORKER_MEMORY_CASE=1 prlimit --as=" + std::to_string(192u << 20) + " '" +
                              self + "' --gtest_filter=WorkerTest.HugeJournalUnderAMemoryLimitEndsTheAttemptNotTheInstaller"
                              " >'" + (box.root() / "child.log").string() + "' 2>&1";
  // std::system returns a wait status, not a plain exit code.
  const int status = std::system(command.c_str());
  // A child killed by a signal, for example by an abort after a failed allocation, does not count
  // as exited, and this assertion reports that case.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Exit status 0 means the child's own expectations passed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << Sandbox::read(box.root() / "child.log");
}
#endif

TEST_F(WorkerTest, RegisteredFolderDifferingOnlyInAsciiCaseMatches) {
  // toupper on unsigned char changes only ASCII letters here, so the registered folder differs
  // from the target in ASCII case alone.
  std::string folder = Sandbox::win(target());
  for (char& c : folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The host file system is case-sensitive, so only the registration may differ.
  box.control("registry_folder=" + folder + "\n");
  EXPECT_EQ(run().phase, Phase::done);
  EXPECT_EQ(check_record().at("registrationMatch"), true);
}

TEST_F(WorkerTest, FollowsTheJournalWhileTheEngineRuns) {
  const auto release = box.root() / "release";
  // The engine appends these three states and then waits for the release file. No exit code is
  // scripted, so once released it exits with 0.
  box.control("journal=checking,copying,components\nhold=" + release.string() + "\n");
  status->with([&](InstallStatus& s) { try_begin_attempt(s, Sandbox::win(target())); });
  std::thread worker(run_installation, job());

  // The stage follows the last line, the percent keeps its highest value.
  EXPECT_TRUE(eventually([&] {
    const auto s = status->snapshot();
    return s.stage == texts::kStageComponents && s.percent == 15;
  }));
  // An engine that does not exit keeps the installation in progress, however long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const InstallStatus running = status->snapshot();
  EXPECT_EQ(running.phase, Phase::progress);
  EXPECT_EQ(running.stage, texts::kStageComponents);
  EXPECT_EQ(running.percent, 15);
  // While the engine runs, exactly one session folder exists, and the worker removes it once the
  // run ends.
  EXPECT_EQ(box.session_folders(), 1u);

  // Releasing the hold lets the engine exit with 0. The scripted journal has no success line, so
  // the run ends with kNoConfirmation.
  Sandbox::write(release, "");
  worker.join();
  const InstallStatus end = status->snapshot();
  EXPECT_EQ(end.phase, Phase::error);
  EXPECT_EQ(end.error.value_or(""), texts::kNoConfirmation);
  // The percent reached during the run is kept when the run fails.
  EXPECT_EQ(end.percent, 15);
  EXPECT_EQ(box.session_folders(), 0u);
}

TEST_F(WorkerTest, AppRunningSeenOnlyWhilePollingGivesTheLongText) {
  const auto release = box.root() / "release";
  // The journal is cleared just before the engine exits with 1. The app_running line can therefore
  // only have been seen while the worker polled during the hold.
  box.control("journal=app_running,checking\nhold=" + release.string() + "\nclear_journal=1\nexit=1\n");
  status->with([&](InstallStatus& s) { try_begin_attempt(s, Sandbox::win(target())); });
  std::thread worker(run_installation, job());
  // A pass that saw "checking" saw the line before it too.
  EXPECT_TRUE(eventually([&] { return status->snapshot().stage == texts::kStageChecking; }));
  Sandbox::write(release, "");
  worker.join();
  // Seen only while polling, app_running gives the long text. The CheckFailedOnly family of rows
  // shows that kAppRunning is given when the line is still present at the end.
  EXPECT_EQ(status->snapshot().error.value_or(""), texts::kAppRunningNotClosed);
}

// version is a json value rather than a string, so a row can pass a number to reach the
// invalid-version check.
std::string manifest_with(const std::string& app_sha256, const std::string& engine_sha256,
                          const nlohmann::json& version = "0.1.7") {
  return nlohmann::json{{"app_sha256", app_sha256}, {"engine_sha256", engine_sha256}, {"version", version}}.dump();
}

// This digest matches the test engine, so rows that use it get past the engine-digest check.
std::string test_engine_digest() { return file_sha256_hex(Sandbox::win(WEMLO_TEST_ENGINE)).value(); }

// These stand on Linux peers and texts: a named pipe in the engine's place, errno texts, SIGCHLD.
#ifndef _WIN32
TEST_F(WorkerTest, FailuresBeforeTheEngineRuns) {
  // Sixty-four hex characters form a well-formed SHA-256 text. The row that uses 63 characters
  // must be rejected as an invalid manifest.
  const std::string good_app(64, 'a');
  const std::string installer = Sandbox::win(std::filesystem::path(WEMLO_TEST_ENGINE).parent_path() / "wemlo-setup");
  // This is a plain file whose digest is put into its own manifest. It passes the digest check but
  // cannot be started.
  const auto not_runnable = box.root() / "plain" / "engine.exe";
  Sandbox::write(not_runnable, "not a program");
  const std::string plain_digest = file_sha256_hex(Sandbox::win(not_runnable)).value();
  // A named pipe in the engine's place: nothing ever writes to it.
  std::filesystem::create_directories(box.root() / "pipe");
  // Nothing writes to this pipe. The row that puts it in the engine's place expects a
  // prepare-files error instead of a hang.
  ASSERT_EQ(::mkfifo((box.root() / "pipe" / "engine.exe").c_str(), 0700), 0);

  struct Row {
    const char* name;
    std::string manifest;
    deskview::Result<std::string> installer_path;
    std::string error;  // the exact text, or a prefix when it ends with ": "
  };
  const Row rows[] = {
      {"short app digest", manifest_with(std::string(63, 'a'), test_engine_digest()), installer,
       std::string(texts::kInvalidManifest)},
      {"app digest not a string", R"({"app_sha256": 5, "version": "0.1.7"})", installer,
       std::string(texts::kInvalidManifest)},
      {"version not a string", manifest_with(good_app, test_engine_digest(), 7), installer,
       std::string(texts::kInvalidVersion)},
      {"engine digest differs", manifest_with(good_app, std::string(64, '0')), installer,
       std::string(texts::kEngineDigestMismatch)},
      {"engine digest missing", R"({"app_sha256": ")" + good_app + R"(", "version": ""})", installer,
       std::string(texts::kEngineDigestMismatch)},
      {"own path unknown", manifest_with(good_app, test_engine_digest()),
       deskview::make_error(std::string("no such process")), "no such process"},
      {"own path without parent", manifest_with(good_app, test_engine_digest()), std::string("wemlo-setup"),
       std::string(texts::kInstallerDirectoryMissing)},
      {"no engine beside the installer", manifest_with(good_app, test_engine_digest()),
       Sandbox::win(box.root() / "empty" / "wemlo-setup"),
       std::string(texts::kPrepareFilesFailedPrefix) + "No such file or directory"},
      {"engine that is a pipe", manifest_with(good_app, test_engine_digest()),
       Sandbox::win(box.root() / "pipe" / "wemlo-setup"),
       std::string(texts::kPrepareFilesFailedPrefix) + "Invalid argument"},
      {"engine that cannot start", manifest_with(good_app, plain_digest),
       Sandbox::win(box.root() / "plain" / "wemlo-setup"), std::string(texts::kEngineStartFailedPrefix)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the record first lets the check at the end of the loop show whether this row wrote
    // one.
    std::filesystem::remove(box.data_dir() / "last-install-check.json");
    status->with([&](InstallStatus& s) { try_begin_attempt(s, Sandbox::win(target())); });
    // The manifest text and the installer's own path are injected through WorkerSurroundings. The
    // "own path unknown" row passes an error result, and its message must come through unchanged.
    run_installation_in(job(), WorkerSurroundings{row.manifest, row.installer_path});
    const InstallStatus end = status->snapshot();
    EXPECT_EQ(end.phase, Phase::error);
    const std::string error = end.error.value_or("");
    // Text after the prefix depends on the system, so these rows only require that something
    // follows the prefix.
    if (row.error.ends_with(": "))
      EXPECT_TRUE(error.starts_with(row.error) && error.size() > row.error.size()) << error;
    else
      EXPECT_EQ(error, row.error);
    EXPECT_EQ(end.stage, texts::kStageNotFinished);
    EXPECT_EQ(box.session_folders(), 0u);
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "last-install-check.json"));
  }
}

// With SIGCHLD ignored the system reaps the engine itself and its exit code can no longer be
// asked for: the run ends with that failure's text rather than waiting for ever.
TEST_F(WorkerTest, FailedExitQueryEndsTheRunWithItsText) {
  // Under POSIX, when SIGCHLD is ignored, children are reaped automatically and waiting for them
  // fails with ECHILD.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &previous);
  std::promise<InstallStatus> ended;
  // The run happens on a second thread so the wait below can give up after 30 seconds instead of
  // hanging the suite.
  std::thread worker([&] { ended.set_value(run()); });
  auto outcome = ended.get_future();
  const bool finished = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The previous handler is restored before any assertion, so a failure here cannot leave SIGCHLD
  // ignored for later tests.
  sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(finished) << "the worker took the failed question for a running engine";
  worker.join();
  const InstallStatus end = outcome.get();
  EXPECT_EQ(end.phase, Phase::error);
  EXPECT_EQ(end.error, std::string(std::strerror(ECHILD)));
  EXPECT_EQ(end.stage, texts::kStageNotFinished);
  EXPECT_EQ(box.session_folders(), 0u);
}
#endif

TEST_F(WorkerTest, ManifestThatDoesNotParseReportsTheParserText) {
  status->with([&](InstallStatus& s) { try_begin_attempt(s, Sandbox::win(target())); });
  // A manifest that does not parse must still end the attempt in the error phase.
  run_installation_in(job(), WorkerSurroundings{"{not json", std::string("C:\\x\\wemlo-setup")});
  const InstallStatus end = status->snapshot();
  EXPECT_EQ(end.phase, Phase::error);
  // The parser's exception message contains "parse error", and the worker passes that message on
  // as its error text.
  EXPECT_NE(end.error.value_or("").find("parse error"), std::string::npos) << *end.error;
}

// Reading the rows in order: a clean exit with success and checks holding succeeds even with a
// message remembered. When the checks fail, a remembered message wins over the exit-code text. A
// clean exit without a success line gives kNoConfirmation even with a message remembered.
TEST(WorkerRules, OutcomeDecision) {
  struct Row {
    std::int32_t exit_code;
    bool journal_success, checks_hold;
    const char* remembered;  // null: none
    std::string result;      // empty: success
  };
  const std::string app_running(texts::kAppRunning);
  const Row rows[] = {
      {0, true, true, app_running.c_str(), ""},
      {0, true, false, nullptr, exit_code_message(0)},
      {0, true, false, app_running.c_str(), app_running},
      {3, false, true, nullptr, exit_code_message(3)},
      {3, false, true, app_running.c_str(), app_running},
      {0, false, true, app_running.c_str(), std::string(texts::kNoConfirmation)},
      {-1073741819, false, false, nullptr, exit_code_message(-1073741819)},
  };
  for (const Row& row : rows) {
    // remembered_message starts empty and is set only for rows that carry one.
    EngineOutcome outcome{row.exit_code, row.journal_success, row.checks_hold, std::nullopt};
    if (row.remembered) outcome.remembered_message = row.remembered;
    EXPECT_EQ(decide_outcome(outcome).value_or(""), row.result);
  }
  // Cast to a signed 32-bit value, 0xC0000005 (3221225477) becomes 3221225477 - 4294967296 =
  // -1073741819, and the text shows that signed decimal code.
  EXPECT_EQ(exit_code_message(static_cast<std::int32_t>(0xC0000005u)),
            "Установка не завершена (код -1073741819). Проверьте доступ к папке и свободное место, затем "
            "повторите.");
}

// From the cases: an absent registration never matches, and ASCII letters match in either case. A
// trailing backslash, a different slash or a Cyrillic case difference each prevent a match.
TEST(WorkerRules, SameInstallPathIgnoresOnlyAsciiCase) {
  EXPECT_FALSE(same_install_path(std::nullopt, "C:\\Apps\\Wemlo"));
  EXPECT_TRUE(same_install_path("c:\\APPS\\wemlo", "C:\\Apps\\Wemlo"));
  EXPECT_FALSE(same_install_path("C:\\Apps\\Wemlo\\", "C:\\Apps\\Wemlo"));
  EXPECT_FALSE(same_install_path("C:/Apps/Wemlo", "C:\\Apps\\Wemlo"));
  EXPECT_FALSE(same_install_path("C:\\Apps\\ПАПКА", "C:\\Apps\\папка"));
  EXPECT_TRUE(same_install_path("C:\\Apps\\Папка", "c:\\apps\\Папка"));
  // Bytes that are not UTF-8 compare as U+FFFD.
  EXPECT_TRUE(same_install_path("C:\\\xff", "C:\\\xfe"));
}

TEST(WorkerRules, Utf8Validation) {
  EXPECT_TRUE(deskview::is_valid_utf8("abc|Проверяем\n"));
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"})
    EXPECT_FALSE(deskview::is_valid_utf8(bad)) << bad;
  // An invalid byte is replaced by the three bytes of U+FFFD, and the bytes around it are kept.
  EXPECT_EQ(deskview::to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace wemlo::setup
