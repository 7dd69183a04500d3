// Both programs started as a user would on a machine where no window can be built: no engine
// installed, or no screen. Neither may run unseen: each ends at once with its fatal report, and
// since it held nothing afterwards, the next start becomes the running instance.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deskview/detail/chromium_install.h"
#include "deskview/os/process.h"
#include "private_screen.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process holds a lock on some file, read from /proc/locks.
bool holds_a_lock(int pid) {
  std::ifstream locks("/proc/locks");
  const std::string owner = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find(owner) != std::string::npos) return true;
  return false;
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A variable set or removed for the children started meanwhile.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Program {
  const char* name;
  const char* executable;
  // What it writes before its fatal report when no window can be built: the desktop still tries
  // its tray menu window first, and says that it falls back to the native menu.
  std::string (*said_before)(const std::string& reason);
};

const Program kPrograms[] = {
    {"wemlo-desktop", WEMLO_DESKTOP_EXE,
     [](const std::string& reason) { return "Custom tray menu unavailable, using native menu: " + reason + "\n"; }},
    {"wemlo-setup", WEMLO_SETUP_EXE, [](const std::string&) { return std::string(); }},
};

struct Machine {
  const char* name;
  std::optional<std::string> display;   // none: unset
  std::optional<std::string> chromium;  // the engine's executable; none: the installed one
  std::string reason;                   // the framework's error
};

class NoEngine : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wemlo-no-engine-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
    for (const char* sub : {"local", "registry", "run", "home", "config", "cache"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  deskview::os::Process start(const Program& program, const std::string& run,
                              std::vector<std::pair<std::string, std::string>> extra = {}) {
    deskview::os::ProcessOptions options;
    options.program = program.executable;
    options.environment = {{"XDG_DATA_HOME", (root_ / "local").string()},
                           {"DESKVIEW_REGISTRY_DIR", (root_ / "registry").string()},
                           {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                           {"HOME", (root_ / "home").string()},
                           {"XDG_CONFIG_HOME", (root_ / "config").string()},
                           {"XDG_CACHE_HOME", (root_ / "cache").string()}};
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    options.std_in = deskview::os::StdStream::null();
    options.std_out = deskview::os::StdStream::null();
    options.std_err = deskview::os::StdStream::to_file(err(run));
    auto started = deskview::os::start_process(options);
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(*started);
  }
  fs::path err(const std::string& run) const { return root_ / (run + ".err"); }

  fs::path root_;
};

TEST_F(NoEngine, EachProgramEndsWithItsFatalReportAndHoldsNothing) {
  std::vector<Machine> machines = {
      {"no engine installed", ":0", "/nonexistent/chromium",
       "no webview engine is available: Chromium is not installed at /nonexistent/chromium"},
      {"a folder where the engine should be", ":0", "/",
       "no webview engine is available: Chromium is not installed at /"},
  };
  // Without a screen the engine would run headless, with nothing to see.
  if (fs::exists(deskview::detail::kDebianChromium)) {
    machines.push_back({"no display", std::nullopt, std::nullopt, "no screen to show a window on: $DISPLAY is not set"});
    machines.push_back({"an empty display", "", std::nullopt, "no screen to show a window on: $DISPLAY is not set"});
  }
  ScopedVariable no_test_backend("DESKVIEW_BACKEND", std::nullopt);
  for (const Program& program : kPrograms)
    for (const Machine& machine : machines) {
      SCOPED_TRACE(std::string(program.name) + " on a machine with " + machine.name);
      ScopedVariable display("DISPLAY", machine.display);
      ScopedVariable chromium("DESKVIEW_CHROMIUM", machine.chromium);

      auto first = start(program, "first");
      const auto ended = first.wait_for(std::chrono::seconds(30));
      if (!ended) {
        (void)first.kill();
        first.wait();
        ADD_FAILURE() << "still running, unseen; it wrote: " << read(err("first"));
        continue;
      }
      EXPECT_EQ(ended->signal, SIGABRT) << "exit code " << ended->code;
      EXPECT_EQ(read(err("first")), program.said_before(machine.reason) + "Failed to setup app: " + machine.reason + "\n");

      // The next start, on a backend that can run here, is the running instance: nothing of the
      // first one is left to hand over to or to refuse it.
      auto later = start(program, "later", {{"DESKVIEW_BACKEND", "headless"}});
      EXPECT_TRUE(eventually([&] { return holds_a_lock(later.id()); })) << read(err("later"));
      EXPECT_FALSE(later.try_wait()) << read(err("later"));
      (void)later.kill();
      later.wait();
    }
}

// The children of `parent` that run the engine.
std::vector<int> engine_children(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(read(entry.path() / "stat"));
    std::string pid, command, state;
    int ppid = 0;
    stat >> pid >> command >> state >> ppid;
    std::error_code link;
    if (ppid == parent && fs::read_symlink(entry.path() / "exe", link) == deskview::detail::kDebianChromium)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The screen goes away under a running program (the X server ends): it ends as when it loses its
// engine, with its own exit code rather than the X library's, and leaves no engine behind.
TEST_F(NoEngine, ADisplayThatGoesAwayEndsEachProgramAsALostEngine) {
  if (!fs::exists(deskview::detail::kDebianChromium)) GTEST_SKIP() << "Chromium is not installed";
  if (std::system("command -v Xvfb >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Xvfb or xdotool is not installed";
  // The installer's exit code is its phase's: idle before any installation.
  const std::pair<const Program*, int> cases[] = {{&kPrograms[0], 1}, {&kPrograms[1], 2}};
  ScopedVariable no_test_backend("DESKVIEW_BACKEND", std::nullopt);
  ScopedVariable chromium("DESKVIEW_CHROMIUM", std::nullopt);
  for (const auto& [program, code] : cases) {
    SCOPED_TRACE(program->name);
    // A screen of this test's own, which it then ends.
    test_support::PrivateScreen screen(root_);

    auto running = start(*program, "shown");
    // Shown: its window is on the screen with the program's page in it (its title), which is
    // where the start-up ends.
    const bool shown = eventually([&] {
      return std::system("xdotool search --onlyvisible --name '^Wemlo$' >/dev/null 2>&1") == 0 &&
             !engine_children(running.id()).empty();
    }, std::chrono::seconds(60));
    const auto engines = engine_children(running.id());
    screen.end();
    if (!shown) {
      (void)running.kill();
      running.wait();
      ADD_FAILURE() << "never shown; it wrote: " << read(err("shown"));
      continue;
    }
    const auto ended = running.wait_for(std::chrono::seconds(30));
    if (!ended) {
      (void)running.kill();
      running.wait();
      ADD_FAILURE() << "still running without its screen; it wrote: " << read(err("shown"));
      continue;
    }
    EXPECT_FALSE(ended->signal) << "ended by signal " << *ended->signal;
    EXPECT_EQ(ended->code, code) << read(err("shown"));
    // The X library's own report of a lost connection, written as it ends the process.
    const std::string wrote = read(err("shown"));
    EXPECT_TRUE(wrote.find("XIO") == std::string::npos && wrote.find("X connection to") == std::string::npos)
        << "the X library ended it: " << wrote;
    for (int engine : engines)
      EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(engine)); }, std::chrono::seconds(10)))
          << "its engine " << engine << " outlived it";
  }
}

}  // namespace
