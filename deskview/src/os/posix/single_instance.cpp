#include "deskview/os/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "hand_over_message.h"
#include "instance_folder.h"
#include "posix_support.h"
#include "deskview/hex.h"

namespace deskview::os {
namespace posix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string failure_text(const char* what, int errnum) { return std::string(what) + ": " + error_text(errnum); }

bool is_private_folder_of_ours(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

bool is_private_folder_of_ours(const fs::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && is_private_folder_of_ours(info);
}

Result<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found); rc != 0)
    return make_error(failure_text("single-instance folder", rc));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return make_error(failure_text("single-instance folder", ENOENT));
  return fs::path(found->pw_dir);
}

bool is_runtime_folder(const fs::path& folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && folder == fs::path(runtime);
}

}  // namespace

Result<fs::path> instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && runtime[0] == '/' && is_private_folder_of_ours(fs::path(runtime)))
    return fs::path(runtime);
  // The user's cache folder, not a shared one such as /tmp, where another user could make the
  // name first.
  fs::path cache;
  if (const char* xdg_cache = std::getenv("XDG_CACHE_HOME"); xdg_cache && xdg_cache[0] == '/') {
    cache = xdg_cache;
  } else {
    auto home = home_folder();
    if (!home) return std::unexpected(home.error());
    cache = *home / ".cache";
  }
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error(failure_text("single-instance folder", errno));
  // A folder of this user's that others could only read is closed to them. One that others could
  // write to may hold what they put there, and one of another user's is theirs: both are passed
  // over for a name of this user's own.
  const fs::path candidates[] = {cache / "deskview", cache / ("deskview-" + std::to_string(::getuid()))};
  for (const fs::path& folder : candidates) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return make_error(failure_text("single-instance folder", errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 022) != 0)
      continue;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) continue;
    if (is_private_folder_of_ours(folder)) return folder;
  }
  return make_error("single-instance folder " + candidates[0].string() + " is not a private folder of this user");
}

std::string instance_file_stem(std::string_view key, const fs::path& folder) {
  std::string scope(key);
  if (!is_runtime_folder(folder)) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) scope += std::string("\n") + host;
  }
  std::string name;
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    name.push_back(plain ? c : '_');
  }
  // A distinct key must never share a lock because of the replacement above or a cut.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : scope) hash = (hash ^ c) * 1099511628211ull;
  if (name.size() > 48) name.resize(48);
  const std::string suffix = lower_hex(static_cast<std::uint32_t>(hash ^ (hash >> 32)), 8);
  return "deskview-" + name + "-" + suffix;
}

namespace {

// The folder, opened once: the lock and the socket are reached through this handle, so the
// folder checked is the folder used.
struct OpenFolder {
  int fd = -1;
  fs::path path;
  OpenFolder() = default;
  OpenFolder(OpenFolder&& other) noexcept : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
      path = std::move(other.path);
    }
    return *this;
  }
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
};

Result<OpenFolder> open_instance_folder() {
  auto path = instance_folder();
  if (!path) return std::unexpected(path.error());
  OpenFolder folder;
  folder.path = *path;
  folder.fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder.fd < 0) return make_error(failure_text("single-instance folder", errno));
  struct stat info {};
  if (::fstat(folder.fd, &info) != 0 || !is_private_folder_of_ours(info))
    return make_error("single-instance folder " + path->string() + " is not a private folder of this user");
  return folder;
}

// The socket's address: its path when that fits an address, else the same file reached through
// the open folder handle, whose name is short whatever the folder's path.
bool socket_address(const OpenFolder& folder, const std::string& name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  std::string text = (folder.path / name).string();
  if (text.size() >= sizeof address.sun_path) text = "/proc/self/fd/" + std::to_string(folder.fd) + "/" + name;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// This process's arguments, only when they fit a hand-over message: never read further than that.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string bytes;
  char chunk[4096];
  while (bytes.size() <= kHandOverMaxMessage) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kHandOverMaxMessage) return args;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return args;
}

std::string own_working_dir() {
  std::error_code ignored;
  const auto cwd = fs::current_path(ignored);
  return cwd.string();
}

// The later launch's side: whatever happens, the process then ends with code 0.
void hand_over(const OpenFolder& folder, const std::string& socket_name) {
  sockaddr_un address{};
  if (!socket_address(folder, socket_name, address)) return;
  int fd = -1;
  for (int attempt = 0; attempt < kHandOverConnectTries; ++attempt) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (attempt + 1 < kHandOverConnectTries) std::this_thread::sleep_for(kHandOverRetry);
  }
  if (fd < 0) return;
  const auto deadline = Clock::now() + kHandOverLimit;
  if (peer_is_us(fd) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
    const std::string message = encode_hand_over({own_arguments(), own_working_dir()});
    std::size_t sent = 0;
    while (sent < message.size() && wait_fd(fd, POLLOUT, deadline)) {
      const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The answer: one byte, or the running instance closing the connection.
    while (sent == message.size() && wait_fd(fd, POLLIN, deadline)) {
      char answer = 0;
      const ssize_t n = ::recv(fd, &answer, 1, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
  }
  ::close(fd);
}

// Answers posted from other threads, and the request to stop; the server thread wakes on its pipe.
struct Mailbox {
  std::mutex mutex;
  std::vector<std::uint64_t> answered;
  bool closed = false;
  int wake[2] = {-1, -1};

  ~Mailbox() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
  void ring() {
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1);  // a full pipe already rings
  }
  void answer(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (closed) return;
    answered.push_back(id);
    ring();
  }
};

// Connections still sending their message, served at once; a later one pushes out the oldest of
// them. Connections whose message is in wait for their answer outside this count.
constexpr std::size_t kMaxConnections = 64;

struct Connection {
  int fd = -1;
  std::uint64_t id = 0;
  Clock::time_point message_deadline, answer_deadline;
  HandOverReader reader;
  bool waiting = false;  // the message is in; the answer is awaited
};

}  // namespace
}  // namespace posix

struct InstanceServer::State {
  int lock_fd = -1;
  int listen_fd = -1;
  posix::OpenFolder folder;
  std::string socket_name;
  std::shared_ptr<posix::Mailbox> mailbox = std::make_shared<posix::Mailbox>();
  std::thread thread;

  ~State() {
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlinkat(folder.fd, socket_name.c_str(), 0);
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void run(const OnHandOver& on_hand_over);
};

void InstanceServer::State::run(const OnHandOver& on_hand_over) {
  using posix::Clock;
  using posix::Connection;
  std::deque<Connection> connections;  // oldest first
  std::uint64_t next_id = 1;
  auto drop = [&](std::size_t index) {
    ::close(connections[index].fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
  };
  // Takes in what a connection has sent so far; a complete message goes to the program at once.
  enum class Read { incomplete, complete, closed };
  auto read_from = [&](Connection& c) {
    bool closed = false;
    char buffer[16384];
    while (!c.reader.result()) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        closed = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      if (n == 0) {
        closed = true;
        break;
      }
      c.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (c.reader.result()) {
      c.waiting = true;
      std::weak_ptr<posix::Mailbox> box = mailbox;
      on_hand_over(*c.reader.result(), [box, id = c.id] {
        if (auto alive = box.lock()) alive->answer(id);
      });
      return Read::complete;
    }
    return closed ? Read::closed : Read::incomplete;
  };
  auto incomplete = [&] {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                  [](const Connection& c) { return !c.waiting; }));
  };
  // Room for one more connection still sending. When they fill it, what each sent meanwhile is
  // taken in first, and only then does the oldest still incomplete one go: a complete message
  // is never dropped in favour of connections that send nothing.
  auto make_room = [&] {
    if (incomplete() < posix::kMaxConnections) return;
    for (std::size_t i = connections.size(); i-- > 0;)
      if (!connections[i].waiting && read_from(connections[i]) == Read::closed) drop(i);
    if (incomplete() < posix::kMaxConnections) return;
    for (std::size_t i = 0; i < connections.size(); ++i)
      if (!connections[i].waiting) return drop(i);
  };

  for (;;) {
    auto now = Clock::now();
    auto next_deadline = Clock::time_point::max();
    for (const Connection& c : connections)
      next_deadline = std::min(next_deadline, c.waiting ? c.answer_deadline : c.message_deadline);
    int timeout = -1;
    if (next_deadline != Clock::time_point::max())
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now).count()));

    std::vector<pollfd> fds;
    fds.push_back({mailbox->wake[0], POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    // A connection whose message is in is watched only for its end: what it sends later is not read.
    for (const Connection& c : connections) fds.push_back({c.fd, static_cast<short>(c.waiting ? 0 : POLLIN), 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    // Reading connections first, while the polled entries still match them.
    for (std::size_t i = connections.size(); i-- > 0;) {
      const short revents = fds[2 + i].revents;
      if (revents == 0) continue;
      if (connections[i].waiting) {  // the later launch went away before its answer
        drop(i);
        continue;
      }
      if (read_from(connections[i]) == Read::closed) drop(i);
    }

    // Answers and the request to stop.
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(mailbox->wake[0], drain, sizeof drain) > 0) {
      }
      std::vector<std::uint64_t> answered;
      {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed) break;
        answered.swap(mailbox->answered);
      }
      for (std::uint64_t id : answered) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
          if (connections[i].id != id || !connections[i].waiting) continue;
          const char byte = 1;
          (void)::send(connections[i].fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          drop(i);
          break;
        }
      }
    }

    // New later launches.
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (!posix::peer_is_us(fd)) {
          ::close(fd);
          continue;
        }
        make_room();
        const auto accepted = Clock::now();
        connections.push_back(Connection{fd, next_id++, accepted + kHandOverMessageLimit, accepted + kHandOverLimit, {}, false});
      }
    }

    // Deadlines: each connection has its own.
    now = Clock::now();
    for (std::size_t i = connections.size(); i-- > 0;) {
      const Connection& c = connections[i];
      if (now >= (c.waiting ? c.answer_deadline : c.message_deadline)) drop(i);
    }
  }
  for (const Connection& c : connections) ::close(c.fd);
}

InstanceServer::InstanceServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceServer::~InstanceServer() {
  if (state_->thread.joinable()) {
    {
      std::lock_guard lock(state_->mailbox->mutex);
      state_->mailbox->closed = true;
      state_->mailbox->ring();
    }
    state_->thread.join();
  }
}

void InstanceServer::serve(OnHandOver on_hand_over) {
  if (state_->thread.joinable()) return;
  state_->thread = std::thread([state = state_.get(), on_hand_over = std::move(on_hand_over)] { state->run(on_hand_over); });
}

Result<std::variant<std::unique_ptr<InstanceServer>, HandedOver>> claim_instance(
    std::string_view key) {
  using posix::failure_text;
  auto folder = posix::open_instance_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::string stem = posix::instance_file_stem(key, folder->path);
  auto state = std::make_unique<InstanceServer::State>();
  state->socket_name = stem + ".sock";

  state->lock_fd = ::openat(folder->fd, (stem + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (state->lock_fd < 0) return make_error(failure_text("single-instance lock", errno));
  struct stat info {};
  if (::fstat(state->lock_fd, &info) != 0 || !S_ISREG(info.st_mode))
    return make_error(failure_text("single-instance lock", EINVAL));
  while (::flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return make_error(failure_text("single-instance lock", errno));
    posix::hand_over(*folder, state->socket_name);
    return HandedOver{};
  }

  // The lock is ours, so a socket file left at the name belongs to an instance that ended.
  ::unlinkat(folder->fd, state->socket_name.c_str(), 0);
  sockaddr_un address{};
  if (!posix::socket_address(*folder, state->socket_name, address))
    return make_error(failure_text("single-instance socket", ENAMETOOLONG));
  state->folder = std::move(*folder);
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->listen_fd < 0) return make_error(failure_text("single-instance socket", errno));
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listen_fd, SOMAXCONN) != 0)
    return make_error(failure_text("single-instance socket", errno));
  auto& mailbox = *state->mailbox;
  if (::pipe2(mailbox.wake, O_CLOEXEC | O_NONBLOCK) != 0) return make_error(failure_text("single-instance pipe", errno));
  return std::make_unique<InstanceServer>(std::move(state));
}

}  // namespace deskview::os
