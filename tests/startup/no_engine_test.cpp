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

}  // namespace
