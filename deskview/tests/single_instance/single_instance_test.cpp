#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "deskview/os/single_instance.h"
#include "instance_folder.h"

namespace deskview {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string unique_identifier(const char* what) {
  return "org.deskview.test." + std::string(what) + "." + std::to_string(getpid());
}

// A private scratch folder, and environment changes undone at the end of a test.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "deskview-si-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  fs::path path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the first instance and later launches in a runtime folder of the test's own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(scratch_.path() / "run", ec_);
    fs::permissions(scratch_.path() / "run", fs::perms::owner_all);
    scratch_.set_env("XDG_RUNTIME_DIR", (scratch_.path() / "run").string());
  }
  Scratch scratch_;
  std::error_code ec_;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout, when captured
};

Child spawn(const std::vector<std::string>& args, const fs::path& cwd = {}, bool capture = false) {
  int fds[2] = {-1, -1};
  if (capture && pipe(fds) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    if (capture) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(90);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(91);
  }
  if (capture) {
    close(fds[1]);
    child.out = fds[0];
  }
  return child;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A first instance that writes what the first hand-over brought to `report` and then exits 0.
struct FirstInstance {
  Child child;
  fs::path report;
  FirstInstance(const std::string& id, fs::path report_file) : report(std::move(report_file)) {
    child = spawn({HELPER_PATH, "first", id, report.string()}, {}, true);
    ready = read_line(child.out) == "ready";
  }
  ~FirstInstance() {
    if (child.pid > 0 && ::kill(child.pid, 0) == 0) {
      ::kill(child.pid, SIGTERM);
      wait_exit(child.pid);
    }
    if (child.out >= 0) close(child.out);
  }
  nlohmann::json handed() const {
    std::ifstream in(report);
    return nlohmann::json::parse(in, nullptr, false);
  }
  bool ready = false;
};

// Two real launches of a fresh identifier: the first takes its lock in `folder`, the later one
// hands over to it and both exit 0. The first one's report is removed again afterwards.
void expect_launches_meet_in(const fs::path& folder, const char* what, const fs::path& report) {
  const auto id = unique_identifier(what);
  {
    FirstInstance first(id, report);
    ASSERT_TRUE(first.ready);
    EXPECT_TRUE(fs::exists(folder / (os::posix::instance_file_stem(id, folder) + ".lock")));
    Child later = spawn({HELPER_PATH, "later", id});
    EXPECT_EQ(wait_exit(later.pid), 0);
    EXPECT_EQ(wait_exit(first.child.pid), 0);
    EXPECT_TRUE(first.handed().is_object());
  }
  fs::remove(report);
}

fs::path socket_of(const std::string& id) {
  const auto folder = os::posix::instance_folder();
  return folder ? *folder / (os::posix::instance_file_stem(id, *folder) + ".sock") : fs::path();
}

// A client of the same user that connects and sends `bytes`, then stays silent.
int dummy_client(const fs::path& socket_path, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(SingleInstanceTest, LaterLaunchHandsOverAndExitsZero) {
  const auto id = unique_identifier("handover");
  fs::create_directories(scratch_.path() / "elsewhere");
  FirstInstance first(id, scratch_.path() / "report.json");
  ASSERT_TRUE(first.ready);

  Child later = spawn({HELPER_PATH, "later", id, "--flag", "two words"}, scratch_.path() / "elsewhere");
  EXPECT_EQ(wait_exit(later.pid), 0);
  EXPECT_EQ(wait_exit(first.child.pid), 0);  // its callback asked it to exit
  const auto handed = first.handed();
  ASSERT_TRUE(handed.is_object());
  EXPECT_EQ(handed["args"], nlohmann::json({HELPER_PATH, "later", id, "--flag", "two words"}));
  EXPECT_EQ(handed["cwd"], fs::canonical(scratch_.path() / "elsewhere").string());
  EXPECT_EQ(handed["main"], true);  // the callback ran on the first instance's main thread
}

TEST_F(SingleInstanceTest, ArgumentsTooLargeToHandOverStillShowTheInstance) {
  const auto id = unique_identifier("huge");
  FirstInstance first(id, scratch_.path() / "report.json");
  ASSERT_TRUE(first.ready);
  // More than a mebibyte of arguments, each under the system's limit for one argument.
  std::vector<std::string> argv = {HELPER_PATH, "later", id};
  for (int i = 0; i < 10; ++i) argv.push_back(std::string(110'000, 'a' + i));
  Child later = spawn(argv);
  EXPECT_EQ(wait_exit(later.pid), 0);
  EXPECT_EQ(wait_exit(first.child.pid), 0);
  const auto handed = first.handed();
  ASSERT_TRUE(handed.is_object()) << "the running instance never heard of the launch";
  EXPECT_EQ(handed["args"], nlohmann::json::array());  // left out, not cut
}

TEST_F(SingleInstanceTest, SilentClientsHoldUpNoLaterLaunch) {
  // Same-user clients that connect, send part of a message (or nothing) and wait: a few, and more
  // than the running instance serves at once.
  for (int silent : {3, 100}) {
    SCOPED_TRACE(silent);
    const auto id = unique_identifier(("silent" + std::to_string(silent)).c_str());
    FirstInstance first(id, scratch_.path() / ("report-" + std::to_string(silent) + ".json"));
    ASSERT_TRUE(first.ready);
    std::vector<int> clients;
    for (int i = 0; i < silent; ++i) {
      const int fd = dummy_client(socket_of(id), i % 2 ? std::string_view("\0\0", 2) : std::string_view());
      ASSERT_GE(fd, 0) << "client " << i;
      clients.push_back(fd);
    }
    const auto started = Clock::now();
    Child later = spawn({HELPER_PATH, "later", id, "real"});
    EXPECT_EQ(wait_exit(later.pid), 0);
    EXPECT_EQ(wait_exit(first.child.pid), 0);
    // Served one after another, each silent client would have held it up for the whole limit.
    EXPECT_LT(Clock::now() - started, os::kHandOverLimit);
    const auto handed = first.handed();
    ASSERT_TRUE(handed.is_object()) << "the later launch gave up";
    EXPECT_EQ(handed["args"].back(), "real");
    for (int fd : clients) ::close(fd);
  }
}

TEST_F(SingleInstanceTest, AFloodOfIdleClientsNeverPushesOutACompleteMessage) {
  // Idle same-user clients before and after a real later launch, the running instance held still
  // meanwhile (SIGSTOP) so that it meets the launch's whole message and all the idle clients
  // behind it at once: more idle connections than it serves together.
  const auto id = unique_identifier("flood");
  FirstInstance first(id, scratch_.path() / "report.json");
  ASSERT_TRUE(first.ready);
  std::vector<int> clients;
  for (int i = 0; i < 70; ++i) clients.push_back(dummy_client(socket_of(id), std::string_view()));
  ASSERT_EQ(::kill(first.child.pid, SIGSTOP), 0);
  Child later = spawn({HELPER_PATH, "later", id, "real"});
  // The launch has connected and written its message into the stopped instance's queue.
  const auto has_socket = [](pid_t pid) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec).string().rfind("socket:", 0) == 0) return true;
    return false;
  };
  for (int i = 0; i < 500 && !has_socket(later.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 100; ++i) clients.push_back(dummy_client(socket_of(id), i % 2 ? std::string_view("\0", 1) : ""));
  for (int fd : clients) ASSERT_GE(fd, 0);
  ASSERT_EQ(::kill(first.child.pid, SIGCONT), 0);
  EXPECT_EQ(wait_exit(later.pid), 0);
  EXPECT_EQ(wait_exit(first.child.pid), 0);
  const auto handed = first.handed();
  ASSERT_TRUE(handed.is_object()) << "the later launch's message was dropped";
  EXPECT_EQ(handed["args"].back(), "real");
  for (int fd : clients) ::close(fd);
}

TEST_F(SingleInstanceTest, OtherIdentifiersDoNotBlock) {
  FirstInstance first(unique_identifier("a"), scratch_.path() / "r.json");
  ASSERT_TRUE(first.ready);
  // A build keyed on another identifier is a first instance of its own.
  Child other = spawn({HELPER_PATH, "later", unique_identifier("b")});
  EXPECT_EQ(wait_exit(other.pid), 3);
}

TEST_F(SingleInstanceTest, LockHeldWithoutListenerStillExitsZero) {
  const auto id = unique_identifier("nolistener");
  const auto folder = os::posix::instance_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  const auto lock = *folder / (os::posix::instance_file_stem(id, *folder) + ".lock");
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto started = Clock::now();
  Child later = spawn({HELPER_PATH, "later", id});
  EXPECT_EQ(wait_exit(later.pid), 0);
  // It kept trying for about a second before giving up.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
  close(fd);
}

TEST(SingleInstanceFolder, AlwaysAPrivateFolderOfThisUser) {
  Scratch scratch;
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  scratch.set_env("HOME", home.string());
  scratch.set_env("XDG_CACHE_HOME", std::nullopt);
  const fs::path fallback = home / ".cache" / "deskview";
  // Longer than a socket address can hold, with the instance files' names added.
  const fs::path deep = scratch.path() / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  fs::create_directories(scratch.path() / "open");
  fs::permissions(scratch.path() / "open", fs::perms::all);

  struct Case {
    const char* name;
    std::optional<std::string> runtime_dir;
    fs::path expected;
  };
  const Case cases[] = {
      {"runtime folder of ours", deep.string(), deep},
      {"no runtime folder", std::nullopt, fallback},
      {"runtime folder open to others", (scratch.path() / "open").string(), fallback},
      {"relative runtime folder", "run", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch.set_env("XDG_RUNTIME_DIR", c.runtime_dir);
    const auto folder = os::posix::instance_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.expected);
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    EXPECT_EQ(info.st_uid, ::getuid());

    // Two launches meet there: the second hands over to the first.
    expect_launches_meet_in(*folder, "folder", scratch.path() / "report.json");
  }

  // The cache folder named by the environment holds it when set.
  scratch.set_env("XDG_RUNTIME_DIR", std::nullopt);
  scratch.set_env("XDG_CACHE_HOME", (scratch.path() / "cache").string());
  EXPECT_EQ(os::posix::instance_folder(), scratch.path() / "cache" / "deskview");

}

// Without a runtime folder, the fallback folder may be one the user made readable to others, one
// others could write to, or one another user made: the program starts in each case, with both
// launches meeting in a folder no one else can take.
TEST(SingleInstanceFolder, AFallbackFolderThatIsNotPrivateIsMadeSoOrPassedOver) {
  Scratch scratch;
  const fs::path home = scratch.path() / "home";
  scratch.set_env("HOME", home.string());
  scratch.set_env("XDG_CACHE_HOME", std::nullopt);
  scratch.set_env("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path fallback = home / ".cache" / "deskview";
  const fs::path own_name = home / ".cache" / ("deskview-" + std::to_string(::getuid()));

  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path expected;
    fs::perms fallback_after;
  };
  const fs::perms open_to_reading = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"ours, readable by others", [&] { fs::permissions(fallback, open_to_reading); }, fallback, fs::perms::owner_all},
      {"ours, writable by others", [&] { fs::permissions(fallback, fs::perms::all); }, own_name, fs::perms::all},
      {"another user's",
       [&] {
         if (::getuid() != 0) GTEST_SKIP() << "only root can make a folder another user's";
         ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
         fs::permissions(fallback, fs::perms::owner_all);
       },
       own_name, fs::perms::owner_all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(fallback);
    c.prepare();
    if (::testing::Test::IsSkipped()) return;
    const auto folder = os::posix::instance_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.expected);
    struct stat info {};
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(fs::status(fallback).permissions(), c.fallback_after);

    // Real launches: the first starts, the later one hands over to it there.
    expect_launches_meet_in(*folder, "fallback", scratch.path() / "report.json");
  }
}

TEST(SingleInstanceFolder, FileNamesAreOneComponentAndDistinctPerKey) {
  Scratch scratch;
  const fs::path folder = scratch.path();
  const auto odd = os::posix::instance_file_stem("org.deskview.test/with:odd chars", folder);
  EXPECT_EQ(odd.find('/'), std::string::npos);
  EXPECT_NE(odd, os::posix::instance_file_stem("org.deskview.test_with_odd_chars", folder));
  EXPECT_NE(os::posix::instance_file_stem(std::string(60, 'x') + "1", folder),
            os::posix::instance_file_stem(std::string(60, 'x') + "2", folder));
}

}  // namespace
}  // namespace deskview
