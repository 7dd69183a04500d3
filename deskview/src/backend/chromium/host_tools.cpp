/*
 * Finds programs on $PATH and runs them with posix_spawn, with standard input from /dev/null and
 * standard error discarded. `run_capture` reads standard output through a pipe until end of file
 * and then reaps the child. `spawn_detached` hands the reaping to a detached thread, so the child
 * is not left as a zombie.
 */
#include "host_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace deskview::chromium {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // When PATH is unset, /usr/bin then /bin are searched; the first executable match in order wins.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

namespace {

Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd) {
  auto program = find_program(argv.at(0));
  if (!program) return make_error(argv[0] + " is not installed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The copy exists because `data()` on a const string gives no `char*` for the argument array.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return make_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<Captured> run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  Captured result;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The child is reaped only after its output is drained, so it never blocks on a full pipe while
  // the parent waits.
  result.exit_code = wait_exit(*pid);
  return result;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1);
  if (!pid) return std::unexpected(pid.error());
  // The pid is captured by value, and the detached thread reaps the child whenever it ends.
  std::thread([p = *pid] { wait_exit(p); }).detach();
  return {};
}

}  // namespace deskview::chromium
