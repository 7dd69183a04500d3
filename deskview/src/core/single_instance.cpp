/*
 * Keeps one running instance per identifier and user through a non-blocking exclusive flock. The
 * holder listens on a Unix socket beside the lock. A later launch sends its command line and
 * working folder as one length-prefixed JSON message, awaits a one-byte acknowledgement and exits
 * with code 0. Both sides speak only to a peer of the same user, under a deadline. A pipe wakes
 * the listener thread to stop.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace deskview {
namespace {

constexpr std::uint32_t kMaxMessage = 1u << 20;

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Keeps letters, digits, '.', '-' and '_', turns every other byte into '_' and cuts the name to 48
// characters. It then appends eight hex digits of a 64-bit hash of the whole identifier, folded to
// 32 bits, so "a/b" and "a_b" get different names.
std::string file_name_of(const std::string& identifier) {
  std::string name;
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    name.push_back(plain ? c : '_');
  }
  // A distinct identifier must never share a lock because of the replacement above or a cut.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : identifier) hash = (hash ^ c) * 1099511628211ull;
  if (name.size() > 48) name.resize(48);
  return fmt::format("deskview-{}-{:08x}", name, static_cast<std::uint32_t>(hash ^ (hash >> 32)));
}

// lstat, so a symbolic link is refused; the folder must be ours and have no group or other
// permission bits.
bool is_private_folder_of_ours(const std::filesystem::path& folder) {
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits for `fd` to be ready for `events` until `deadline_ms`.
bool wait_fd(int fd, short events, long long deadline_ms) {
  // deadline_ms is an absolute steady-clock time from now_ms; a poll cut short by a signal retries
  // with the time left.
  while (true) {
    const long long left = deadline_ms - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const void* data, std::size_t size, long long deadline_ms) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (!wait_fd(fd, POLLOUT, deadline_ms)) return false;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size, long long deadline_ms) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    if (!wait_fd(fd, POLLIN, deadline_ms)) return false;
    const ssize_t n = recv(fd, p, size, 0);
    // Zero bytes means the peer closed before all bytes arrived.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool fill_address(sockaddr_un& address, const std::filesystem::path& path) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must also hold the terminating NUL, so a path as long as sun_path is refused.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// /proc/self/cmdline holds the arguments, each ended by a NUL byte.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string own_working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The later launch's side: whatever happens, it ends with code 0.
[[noreturn]] void hand_over_and_exit(const SingleInstancePaths& paths) {
  sockaddr_un address{};
  if (fill_address(address, paths.socket)) {
    int fd = -1;
    // Up to 40 tries, 25 ms apart, cover a holder that has the lock but is not listening yet.
    for (int attempt = 0; attempt < kHandOverConnectTries; ++attempt) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      if (fd >= 0) close(fd);
      fd = -1;
      if (attempt + 1 < kHandOverConnectTries) usleep(kHandOverRetryMs * 1000);
    }
    if (fd >= 0) {
      const long long deadline = now_ms() + kHandOverLimitMs;
      if (peer_is_us(fd)) {
        // Non-blocking, so every send and recv is paced by wait_fd against the single deadline.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::string message =
            nlohmann::json{{"args", own_arguments()}, {"cwd", own_working_dir()}}.dump(-1, ' ', false,
                                                                                       nlohmann::json::error_handler_t::replace);
        const std::uint32_t size = static_cast<std::uint32_t>(message.size());
        // Big-endian length first: a 300-byte message goes out as 00 00 01 2C.
        const unsigned char header[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                         static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
        char ack = 0;
        // The acknowledgement is awaited so that the holder has dealt with the launch first; its
        // value and any failure are ignored.
        if (size <= kMaxMessage && write_all(fd, header, 4, deadline) && write_all(fd, message.data(), size, deadline))
          (void)read_all(fd, &ack, 1, deadline);
      }
      close(fd);
    }
  }
  std::fflush(nullptr);
  // _Exit runs no destructors or atexit handlers, hence the flush just before.
  std::_Exit(0);
}

}  // namespace

Result<SingleInstancePaths> single_instance_paths(const std::string& identifier) {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && runtime[0] == '/' && is_private_folder_of_ours(runtime)) {
    folder = runtime;
  } else {
    folder = fmt::format("/tmp/deskview-{}", getuid());
    // An existing folder passes only if the check below finds it a directory of ours closed to
    // others.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text("single-instance folder"));
    if (!is_private_folder_of_ours(folder))
      return make_error(fmt::format("single-instance folder {} is not a private folder of this user", folder.string()));
  }
  const std::string name = file_name_of(identifier);
  return SingleInstancePaths{folder, folder / (name + ".lock"), folder / (name + ".sock")};
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier, OnLaunch on_launch) {
  auto paths = single_instance_paths(identifier);
  if (!paths) return std::unexpected(paths.error());
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->on_launch_ = std::move(on_launch);
  // O_NOFOLLOW refuses a lock path that is a symbolic link; the file's contents are never used.
  self->lock_fd_ = open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return make_error(errno_text("single-instance lock"));
  // EWOULDBLOCK means another process holds the lock, and hand_over_and_exit never returns; any
  // other failure is reported.
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) hand_over_and_exit(*paths);
    return make_error(errno_text("single-instance lock"));
  }
  // We hold the lock, so a socket file left at the path belongs to a dead instance.
  unlink(paths->socket.c_str());
  sockaddr_un address{};
  if (!fill_address(address, paths->socket)) return make_error("single-instance socket path too long");
  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return make_error(errno_text("single-instance socket"));
  // bind fails on an existing path, which is why the stale file is removed first; the backlog of 8
  // lets launches queue while one is served.
  if (bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(self->listen_fd_, 8) != 0)
    return make_error(errno_text("single-instance socket"));
  self->socket_path_ = paths->socket;
  if (pipe2(self->wake_pipe_, O_CLOEXEC) != 0) return make_error(errno_text("single-instance pipe"));
  // The raw pointer stays valid because the destructor joins this thread before any member is
  // freed.
  self->listener_ = std::thread([raw = self.get()] { raw->listen_loop(); });
  return self;
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    // A byte on the wake pipe makes the listener's poll return so that join can finish; the
    // descriptors are closed only after that.
    char byte = 1;
    (void)!write(wake_pipe_[1], &byte, 1);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  for (int fd : wake_pipe_)
    if (fd >= 0) close(fd);
  if (lock_fd_ >= 0) close(lock_fd_);
}

void SingleInstance::listen_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Accepted non-blocking so a silent peer cannot hold read_all past its deadline. Connections
    // are served one at a time, each with its own 10 s limit.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const long long deadline = now_ms() + kHandOverLimitMs;
    unsigned char header[4];
    if (peer_is_us(fd) && read_all(fd, header, 4, deadline)) {
      const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
      // An oversized length allocates nothing, the read below is skipped and the connection is
      // closed.
      std::string message(size <= kMaxMessage ? size : 0, '\0');
      if (size <= kMaxMessage && read_all(fd, message.data(), size, deadline)) {
        // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object.
        auto parsed = nlohmann::json::parse(message, nullptr, false);
        if (parsed.is_object() && parsed.contains("args") && parsed["args"].is_array() && parsed.contains("cwd") &&
            parsed["cwd"].is_string()) {
          std::vector<std::string> args;
          // Non-string entries are dropped rather than failing the message.
          for (const auto& a : parsed["args"])
            if (a.is_string()) args.push_back(a.get<std::string>());
          on_launch_(std::move(args), parsed["cwd"].get<std::string>());
          // The ack goes out only after on_launch_ returns, and only for a well-formed message.
          const char ack = 1;
          (void)write_all(fd, &ack, 1, deadline);
        }
      }
    }
    close(fd);
  }
}

}  // namespace deskview
