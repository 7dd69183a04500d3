// The real wemlo-desktop started as a child process on systems set up oddly: a temporary folder
// that is not there, no runtime folder and a fallback folder that is not private. The program
// starts either way, and a second launch still hands over to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private scratch folder holding the program's home, data and registry.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "wemlo-odd-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"home", "local", "registry", "config"}) fs::create_directories(root_ / sub);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The program with its own environment: the test's, less what the program must not see from
// the machine it runs on, plus `set` (an empty optional removes the variable).
struct Program {
  pid_t pid = -1;
  fs::path err;

  static Program start(const fs::path& err_file, const std::map<std::string, std::optional<std::string>>& set) {
    Program p;
    p.err = err_file;
    p.pid = ::fork();
    if (p.pid == 0) {
      for (const auto& [name, value] : set)
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
      const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl(WEMLO_DESKTOP_EXE, WEMLO_DESKTOP_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  }
  // The exit status once ended (128 + signal for a signal), or none while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (!code && pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return code;
  }
  std::optional<int> code;
  int wait_exit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto code = ended()) return *code;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string error_text() const {
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  ~Program() {
    if (pid <= 0) return;
    // Asked to end first, so that it takes its engines and their folders with it.
    ::kill(pid, SIGTERM);
    if (wait_exit(std::chrono::seconds(10)) >= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

template <class Predicate>
bool wait_until(Predicate done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::map<std::string, std::optional<std::string>> environment_in(const Scratch& scratch) {
  return {
      {"HOME", (scratch.root() / "home").string()},
      {"XDG_DATA_HOME", (scratch.root() / "local").string()},
      {"XDG_CONFIG_HOME", (scratch.root() / "config").string()},
      {"XDG_CACHE_HOME", std::nullopt},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"DESKVIEW_REGISTRY_DIR", (scratch.root() / "registry").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
}

bool has_lock_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".lock") return true;
  return false;
}

// With no runtime folder, the fallback folder the user made readable to others, or one another
// user made: the program starts, and a second launch hands over to it and ends with 0.
TEST(OddSystems, WithoutARuntimeFolderTheProgramStartsWhateverTheFallbackFolderIs) {
  struct Case {
    const char* name;
    bool other_user;
  };
  for (const Case c : {Case{"the user's own, readable by others", false}, Case{"another user's", true}}) {
    SCOPED_TRACE(c.name);
    if (c.other_user && ::getuid() != 0) continue;  // only root can make a folder another user's
    Scratch scratch;
    const fs::path cache = scratch.root() / "home" / ".cache";
    const fs::path fallback = cache / "deskview";
    fs::create_directories(fallback);
    ::chmod(fallback.c_str(), 0755);
    if (c.other_user) {
      ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    }
    auto env = environment_in(scratch);
    env["DESKVIEW_BACKEND"] = "headless";

    Program first = Program::start(scratch.root() / "first.err", env);
    const fs::path used = c.other_user ? cache / ("deskview-" + std::to_string(::getuid())) : fallback;
    ASSERT_TRUE(wait_until([&] { return has_lock_file(used) || first.ended(); }, 30s)) << first.error_text();
    ASSERT_FALSE(first.ended()) << first.error_text();
    struct stat info {};
    ASSERT_EQ(::stat(used.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);

    Program second = Program::start(scratch.root() / "second.err", env);
    EXPECT_EQ(second.wait_exit(30s), 0) << second.error_text();
    EXPECT_FALSE(first.ended()) << first.error_text();
  }
}

// The profile folders of the engines the program started (its direct children).
std::vector<std::string> engine_profiles_of(pid_t parent) {
  std::vector<std::string> profiles;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');)
      if (arg.rfind("--user-data-dir=", 0) == 0) profiles.push_back(arg.substr(16));
  }
  return profiles;
}

// A temporary folder that is not there: the program and its engine take the system's own, and
// the program starts with its windows, the tray menu's included.
TEST(OddSystems, AMissingTemporaryFolderIsNoReasonNotToStart) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "Chromium is not installed";
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display: without one the program does not start";
  Scratch scratch;
  auto env = environment_in(scratch);
  const fs::path run = scratch.root() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  env["DISPLAY"] = display;
  env["XDG_RUNTIME_DIR"] = run.string();
  env["XDG_CACHE_HOME"] = (scratch.root() / "cache").string();
  env["TMPDIR"] = (scratch.root() / "missing").string();
  env["DESKVIEW_BACKEND"] = std::nullopt;
  Program desktop = Program::start(scratch.root() / "desktop.err", env);
  ASSERT_TRUE(wait_until([&] { return !engine_profiles_of(desktop.pid).empty() || desktop.ended(); }, 90s))
      << desktop.error_text();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(desktop.ended()) << desktop.error_text();
  EXPECT_EQ(desktop.error_text().find("Custom tray menu unavailable"), std::string::npos) << desktop.error_text();
}

}  // namespace
