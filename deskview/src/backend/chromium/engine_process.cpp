#include "engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace deskview::chromium {

Result<int> spawn_engine(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment,
                         const std::optional<std::filesystem::path>& log, int commands, int events) {
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls run.
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string log_path = log ? log->string() : std::string("/dev/null");
  const int log_flags = log ? (O_WRONLY | O_CREAT | O_APPEND) : O_WRONLY;
  const std::string exe = program.string();

  // The exec's failure comes back through this pipe; its closing on exec means success.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  // Kept above the descriptors the child sets up (0 to 4), which must not replace them.
  for (int& fd : report) {
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    fd = lifted;
  }
  if (report[0] < 0 || report[1] < 0) {
    for (int fd : report)
      if (fd >= 0) ::close(fd);
    return make_error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return make_error(std::string("fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    auto fail = [&](int error) {
      (void)!::write(report[1], &error, sizeof error);
      _exit(127);
    };
    // Killed with its starter, even by SIGKILL; a parent already gone leaves nobody to serve.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (getppid() != parent) _exit(1);
    // Its own process group: the browser's helpers (zygote, renderers, GPU) can then be ended
    // with the browser when it does not leave by itself.
    setpgid(0, 0);
    // Dispositions and the mask this process set for itself are not the engine's.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal_number : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal_number, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open(log_path.c_str(), log_flags, 0644);
    if (in < 0 || out < 0 || err < 0) fail(errno);
    // The pipe ends sit above 4 (the caller lifted them), so no dup2 meets its own target.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(commands, 3) < 0 || dup2(events, 4) < 0)
      fail(errno);
    execve(exe.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    return make_error(std::string(std::strerror(error)));
  }
  return pid;
}

Result<int> run_engine(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment,
                       const std::optional<std::filesystem::path>& log, std::chrono::milliseconds limit,
                       const std::function<bool()>& abandoned) {
  // Above the descriptors the child sets up, as spawn_engine wants its pipe ends.
  int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) return make_error(std::string("/dev/null: ") + std::strerror(errno));
  int lifted = fcntl(nothing, F_DUPFD_CLOEXEC, 10);
  ::close(nothing);
  if (lifted < 0) return make_error(std::string("/dev/null: ") + std::strerror(errno));
  auto child = spawn_engine(program, arguments, environment, log, lifted, lifted);
  ::close(lifted);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = *child;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return make_error("ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (done < 0 && errno != EINTR) return make_error(std::string("waitpid: ") + std::strerror(errno));
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (late || (abandoned && abandoned())) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return make_error(late ? "did not end in time" : "no longer wanted");
    }
    std::this_thread::sleep_for(pause);
  }
}

bool process_stopped(int pid) {
  if (pid <= 0) return false;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The state follows the command name, which is in parentheses and may hold anything.
  const char* end = std::strrchr(buffer, ')');
  return end && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

}  // namespace deskview::chromium
