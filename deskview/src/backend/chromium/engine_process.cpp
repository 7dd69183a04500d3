#include "engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Hands a command line to the browser running on `profile` the way a second start of the engine
// does, over the socket the browser listens on for that: "START", the working folder and the
// arguments, each ended by a zero byte but the last; the browser answers "ACK" once it has taken
// them, or "SHUTDOWN" when it is on its way out. Done here rather than by a second start of the
// engine, which would start its helper processes only to pass the message on and end.
Result<void> hand_over_command_line(const std::filesystem::path& profile, const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit, const std::function<bool()>& abandoned) {
  // The link in the profile names the socket in a short temporary folder; an address the link's
  // own path would make may be too long for a socket address.
  std::error_code ec;
  std::filesystem::path address = std::filesystem::read_symlink(profile / "SingletonSocket", ec);
  if (ec || address.is_relative()) address = profile / "SingletonSocket";
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  if (address.native().size() >= sizeof where.sun_path) return make_error("the browser's socket path is too long: " + address.string());
  std::memcpy(where.sun_path, address.c_str(), address.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("socket: ") + std::strerror(errno));
  auto closing = std::unique_ptr<const int, void (*)(const int*)>(&fd, [](const int* f) { ::close(*f); });
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
    return make_error("the browser takes no hand-over at " + address.string() + ": " + std::strerror(errno));
  std::string message = "START";
  message.push_back('\0');
  std::error_code cwd_error;
  message += std::filesystem::current_path(cwd_error).string();
  for (const auto& arg : argv) {
    message.push_back('\0');
    message += arg;
  }
  for (std::size_t sent = 0; sent < message.size();) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error(std::string("the hand-over could not be written: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (abandoned && abandoned()) return make_error("the hand-over is no longer wanted");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_error("the browser did not take the hand-over in time");
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (polled < 0 && errno != EINTR) return make_error(std::string("poll: ") + std::strerror(errno));
    if (polled <= 0) continue;
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(std::string("the browser's answer could not be read: ") + std::strerror(errno));
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.starts_with("ACK")) return {};
    if (n == 0 || answer.size() >= 8) break;
  }
  if (answer.starts_with("SHUTDOWN")) return make_error("the browser is shutting down");
  return make_error("the browser did not take the hand-over");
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
