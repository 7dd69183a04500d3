#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "single_instance.h"

namespace deskview {
namespace {

std::string unique_identifier(const char* what) {
  return "org.deskview.test." + std::string(what) + "." + std::to_string(getpid());
}

// The lock and socket files of a finished test instance.
void remove_instance_files(const std::string& identifier) {
  if (auto paths = single_instance_paths(identifier)) {
    std::error_code ignored;
    std::filesystem::remove(paths->lock, ignored);
    std::filesystem::remove(paths->socket, ignored);
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout, when captured
};

Child spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}, bool capture = false) {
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

TEST(SingleInstance, LaterLaunchHandsOverAndExitsZero) {
  const auto id = unique_identifier("handover");
  const auto work = std::filesystem::temp_directory_path() / ("deskview-si-" + std::to_string(getpid()));
  std::filesystem::create_directories(work / "elsewhere");
  const auto report = work / "report.json";

  Child first = spawn({HELPER_PATH, "first", id, report.string()}, {}, true);
  ASSERT_GT(first.pid, 0);
  ASSERT_EQ(read_line(first.out), "ready");

  Child later = spawn({HELPER_PATH, "later", id, "--flag", "two words"}, work / "elsewhere");
  EXPECT_EQ(wait_exit(later.pid), 0);
  EXPECT_EQ(wait_exit(first.pid), 0);  // its callback asked it to exit
  close(first.out);

  std::ifstream in(report);
  auto handed = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(handed.is_object());
  EXPECT_EQ(handed["args"], nlohmann::json({HELPER_PATH, "later", id, "--flag", "two words"}));
  EXPECT_EQ(handed["cwd"], std::filesystem::canonical(work / "elsewhere").string());
  EXPECT_EQ(handed["main"], true);  // the callback ran on the first instance's main thread
  std::filesystem::remove_all(work);
  remove_instance_files(id);
}

TEST(SingleInstance, OtherIdentifiersDoNotBlock) {
  const auto work = std::filesystem::temp_directory_path() / ("deskview-si2-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  Child first = spawn({HELPER_PATH, "first", unique_identifier("a"), (work / "r.json").string()}, {}, true);
  ASSERT_EQ(read_line(first.out), "ready");
  // A build keyed on another identifier is a first instance of its own.
  Child other = spawn({HELPER_PATH, "later", unique_identifier("b")});
  EXPECT_EQ(wait_exit(other.pid), 3);
  kill(first.pid, SIGTERM);
  wait_exit(first.pid);
  close(first.out);
  std::filesystem::remove_all(work);
  remove_instance_files(unique_identifier("a"));
  remove_instance_files(unique_identifier("b"));
}

TEST(SingleInstance, LockHeldWithoutListenerStillExitsZero) {
  const auto id = unique_identifier("nolistener");
  auto paths = single_instance_paths(id);
  ASSERT_TRUE(paths);
  const int fd = open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto started = std::chrono::steady_clock::now();
  Child later = spawn({HELPER_PATH, "later", id});
  EXPECT_EQ(wait_exit(later.pid), 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  // It kept trying for about a second before giving up.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  close(fd);
  std::filesystem::remove(paths->lock);
}

TEST(SingleInstance, LockFolderIsPrivate) {
  auto paths = single_instance_paths("org.deskview.test/with:odd chars");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->lock.parent_path(), paths->folder);
  EXPECT_EQ(paths->lock.filename().string().find('/'), std::string::npos);
  EXPECT_NE(paths->lock, single_instance_paths("org.deskview.test_with_odd_chars")->lock);
  struct stat st{};
  ASSERT_EQ(stat(paths->folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, getuid());
}

}  // namespace
}  // namespace deskview
