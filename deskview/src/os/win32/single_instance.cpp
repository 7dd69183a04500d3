#include "deskview/os/single_instance.h"
#include "deskview/os/system.h"

#include <algorithm>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "hand_over_message.h"
#include "instance_names.h"
#include "win32_support.h"
#include "deskview/hex.h"

// One instance per key and interactive logon: a named mutex in the session's own namespace
// ("Local\") marks the running instance, and a named pipe of the same session carries a later
// launch's arguments to it. Pipe names are machine-wide and any account may create any name, so
// the instance makes the pipe's first instance itself, open to its own account only, and
// publishes its process id beside the mutex; a later launch hands over only to a pipe served by
// that process under its own account.
namespace deskview::os {
namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

std::string failure_text(const char* what, DWORD code) { return std::string(what) + ": " + error_text(code); }

DWORD own_session() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return session;
}

}  // namespace

// A name the key can be told by: its plain characters, and a hash of all of it so that keys
// that differ only in replaced or cut characters never meet.
std::wstring instance_object_stem(std::string_view key) {
  std::string name;
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    name.push_back(plain ? c : '_');
  }
  if (name.size() > 48) name.resize(48);
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  const std::string suffix = lower_hex(static_cast<std::uint32_t>(hash ^ (hash >> 32)), 8);
  return wide("deskview-" + name + "-" + suffix);
}

// Pipe names are machine-wide: the session goes into the name.
std::wstring instance_pipe_name(std::string_view key) {
  return L"\\\\.\\pipe\\" + instance_object_stem(key) + L"-" + std::to_wstring(own_session());
}

namespace {

std::wstring mutex_name(std::string_view key) { return L"Local\\" + instance_object_stem(key); }
// Where the running instance publishes its process id.
std::wstring owner_record_name(std::string_view key) { return L"Local\\" + instance_object_stem(key) + L"-owner"; }

// The account a process runs under, as its token's user SID.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// A security descriptor whose only entry gives this process's own account full access: no other
// account may open, or add instances to, what it guards.
class OwnAccountOnly {
 public:
  bool build() {
    auto user = token_user(::GetCurrentProcess());
    if (!user) return false;
    sid_ = std::move(*user);
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sid_.size());
    acl_.assign(acl_size, 0);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    return ::InitializeAcl(acl, acl_size, ACL_REVISION) &&
           ::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_.data()) &&
           ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
  }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

HANDLE create_pipe_instance(const std::wstring& name, bool first, SECURITY_ATTRIBUTES* security) {
  return ::CreateNamedPipeW(name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, security);
}

DWORD milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// One overlapped read or write, waited for until the deadline or until `stop` is signalled;
// the number of bytes moved, nothing on failure, time-out or stop (the operation is cancelled).
std::optional<DWORD> transfer(HANDLE pipe, bool write, void* data, DWORD size, Clock::time_point deadline,
                              HANDLE stop = nullptr) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return std::nullopt;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD moved = 0;
  const BOOL done = write ? ::WriteFile(pipe, data, size, &moved, &overlapped)
                          : ::ReadFile(pipe, data, size, &moved, &overlapped);
  if (!done) {
    if (::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
    const HANDLE waits[2] = {event.get(), stop};
    const DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, milliseconds_until(deadline));
    if (woke != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &overlapped);
      ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
      return std::nullopt;
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return std::nullopt;
  }
  return moved;
}

std::string own_working_dir() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) return {};
    if (length < folder.size()) {
      folder.resize(length);
      return utf8(folder);
    }
    folder.resize(length);
  }
}

// The process id the running instance published, if it did.
std::optional<DWORD> published_owner(std::string_view key) {
  Handle record(::OpenFileMappingW(FILE_MAP_READ, FALSE, owner_record_name(key).c_str()));
  if (!record.valid()) return std::nullopt;
  const void* view = ::MapViewOfFile(record.get(), FILE_MAP_READ, 0, 0, sizeof(DWORD));
  if (!view) return std::nullopt;
  DWORD pid = 0;
  std::memcpy(&pid, view, sizeof pid);
  ::UnmapViewOfFile(view);
  return pid;
}

// Whether the pipe's server is the running instance: the process that published itself as the
// key's owner, running under this process's own account.
Result<void> check_server(HANDLE pipe, std::string_view key) {
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server))
    return make_error(failure_text("single-instance pipe server", ::GetLastError()));
  const auto owner = published_owner(key);
  if (!owner || *owner != server)
    return make_error("single-instance pipe: served by process " + std::to_string(server) +
                           ", not by the running instance");
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server));
  if (!process.valid()) return make_error(failure_text("single-instance pipe server", ::GetLastError()));
  const auto theirs = token_user(process.get());
  const auto ours = token_user(::GetCurrentProcess());
  if (!theirs || !ours) return make_error(failure_text("single-instance pipe server", ::GetLastError()));
  if (*theirs != *ours) return make_error(std::string("single-instance pipe: served under another account"));
  return {};
}

// The later launch's side. It ends with code 0 after a hand-over, or when the running instance
// has no pipe yet after all its tries; a pipe served by anyone but the running instance is an
// error.
Result<void> hand_over(std::string_view key) {
  const std::wstring name = instance_pipe_name(key);
  Handle pipe;
  for (int attempt = 0; attempt < kHandOverConnectTries && !pipe.valid(); ++attempt) {
    pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr));
    if (pipe.valid()) break;
    // A busy pipe has all its instances taken: wait for one; a missing one is not made yet.
    if (::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(kHandOverRetry.count()));
    else if (attempt + 1 < kHandOverConnectTries)
      std::this_thread::sleep_for(kHandOverRetry);
  }
  if (!pipe.valid()) return {};
  // Only the instance itself, of this session, gets the arguments.
  ULONG server_session = 0;
  if (!::GetNamedPipeServerSessionId(pipe.get(), &server_session) || server_session != own_session())
    return make_error(std::string("single-instance pipe: served from another session"));
  if (auto checked = check_server(pipe.get(), key); !checked) return checked;
  DWORD mode = PIPE_READMODE_BYTE;
  ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);

  const auto deadline = Clock::now() + kHandOverLimit;
  std::string message = encode_hand_over({program_arguments(), own_working_dir()});
  std::size_t sent = 0;
  while (sent < message.size()) {
    const auto n = transfer(pipe.get(), true, message.data() + sent,
                            static_cast<DWORD>(message.size() - sent), deadline);
    if (!n || *n == 0) return {};
    sent += *n;
  }
  // The answer: one byte, or the running instance closing its end.
  char answer = 0;
  transfer(pipe.get(), false, &answer, 1, deadline);
  return {};
}

}  // namespace
}  // namespace win32

// One later launch being served: read its message, let the instance deal with it, answer.
struct Connection {
  win32::Handle pipe;
  win32::Handle answered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread thread;
  std::atomic<bool> done = false;
};

struct InstanceServer::State {
  win32::OwnAccountOnly security;
  win32::Handle mutex;
  win32::Handle owner_record;
  std::wstring pipe_name;
  win32::Handle first_pipe;  // made when the key is claimed
  win32::Handle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread thread;
  std::list<std::shared_ptr<Connection>> connections;

  void run(const OnHandOver& on_hand_over);
  void serve_one(const std::shared_ptr<Connection>& connection, const OnHandOver& on_hand_over);
  void reap(bool all);
};

void InstanceServer::State::serve_one(const std::shared_ptr<Connection>& c, const OnHandOver& on_hand_over) {
  using win32::Clock;
  const auto accepted = Clock::now();
  const auto message_deadline = accepted + kHandOverMessageLimit;
  const auto answer_deadline = accepted + kHandOverLimit;
  HandOverReader reader;
  char chunk[4096];
  while (!reader.result()) {
    const auto n = win32::transfer(c->pipe.get(), false, chunk, sizeof chunk, message_deadline, stop.get());
    if (!n || *n == 0) {
      c->done = true;
      return;
    }
    reader.feed(std::string_view(chunk, *n));
  }
  // The answer may come from any thread, also after the server is gone: it only sets an event
  // that the connection record, shared with the answer, keeps alive.
  std::weak_ptr<Connection> weak = c;
  on_hand_over(*reader.result(), [weak] {
    if (auto alive = weak.lock()) ::SetEvent(alive->answered.get());
  });
  const HANDLE waits[2] = {c->answered.get(), stop.get()};
  if (::WaitForMultipleObjects(2, waits, FALSE, win32::milliseconds_until(answer_deadline)) == WAIT_OBJECT_0) {
    char answer = 1;
    win32::transfer(c->pipe.get(), true, &answer, 1, answer_deadline, stop.get());
    ::FlushFileBuffers(c->pipe.get());
  }
  ::DisconnectNamedPipe(c->pipe.get());
  c->done = true;
}

void InstanceServer::State::reap(bool all) {
  for (auto it = connections.begin(); it != connections.end();) {
    if (all || (*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void InstanceServer::State::run(const OnHandOver& on_hand_over) {
  win32::Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (::WaitForSingleObject(stop.get(), 0) != WAIT_OBJECT_0) {
    reap(false);
    win32::Handle pipe = first_pipe.valid()
                             ? std::move(first_pipe)
                             : win32::Handle(win32::create_pipe_instance(pipe_name, false, security.attributes()));
    if (!pipe.valid()) {
      ::WaitForSingleObject(stop.get(), static_cast<DWORD>(kHandOverRetry.count()));
      continue;
    }
    ::ResetEvent(connected.get());
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected.get();
    bool is_connected = ::ConnectNamedPipe(pipe.get(), &overlapped) != 0;
    if (!is_connected) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        is_connected = true;
      } else if (code == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {connected.get(), stop.get()};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe.get(), &overlapped);
          DWORD ignored = 0;
          ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
          break;
        }
        DWORD ignored = 0;
        is_connected = ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, FALSE) != 0;
      }
    }
    if (!is_connected) continue;
    // Each later launch on a thread of its own, with its own deadlines.
    auto connection = std::make_shared<Connection>();
    connection->pipe = std::move(pipe);
    connections.push_back(connection);
    connection->thread = std::thread([this, connection, &on_hand_over] { serve_one(connection, on_hand_over); });
  }
  reap(true);
}

InstanceServer::InstanceServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceServer::~InstanceServer() {
  ::SetEvent(state_->stop.get());
  if (state_->thread.joinable()) state_->thread.join();
  // Gone before the key is let go, so that the next instance can publish itself at once.
  state_->first_pipe.reset();
  state_->owner_record.reset();
  // Owned by the thread that claimed it; from another thread the release fails and closing the
  // handle lets the key go when that thread ends.
  ::ReleaseMutex(state_->mutex.get());
}

void InstanceServer::serve(OnHandOver on_hand_over) {
  if (state_->thread.joinable()) return;
  state_->thread = std::thread([state = state_.get(), on_hand_over = std::move(on_hand_over)] {
    state->run(on_hand_over);
  });
}

Result<std::variant<std::unique_ptr<InstanceServer>, HandedOver>> claim_instance(
    std::string_view key) {
  auto state = std::make_unique<InstanceServer::State>();
  state->pipe_name = win32::instance_pipe_name(key);
  if (!state->stop.valid()) return make_error(win32::failure_text("single-instance event", ::GetLastError()));
  if (!state->security.build())
    return make_error(win32::failure_text("single-instance security", ::GetLastError()));
  // Owned, not merely existing: a mutex whose owner ended without letting go comes back as
  // abandoned, and the key is free again, as a lock is when its holder dies.
  state->mutex.reset(::CreateMutexW(state->security.attributes(), FALSE, win32::mutex_name(key).c_str()));
  if (!state->mutex.valid()) return make_error(win32::failure_text("single-instance mutex", ::GetLastError()));
  const DWORD taken = ::WaitForSingleObject(state->mutex.get(), 0);
  if (taken == WAIT_TIMEOUT) {
    state->mutex.reset();
    if (auto handed = win32::hand_over(key); !handed) return std::unexpected(handed.error());
    return HandedOver{};
  }
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED)
    return make_error(win32::failure_text("single-instance mutex", ::GetLastError()));

  // Who the instance is, for later launches to check the pipe's server against (published before
  // the pipe exists); a record that exists already was made by someone else, since the mutex was
  // free.
  state->owner_record.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, state->security.attributes(), PAGE_READWRITE,
                                                 0, sizeof(DWORD), win32::owner_record_name(key).c_str()));
  const DWORD record_code = ::GetLastError();
  if (!state->owner_record.valid() || record_code == ERROR_ALREADY_EXISTS)
    return make_error(record_code == ERROR_ALREADY_EXISTS
                               ? "single-instance record " + win32::utf8(win32::owner_record_name(key)) +
                                     " is taken by another process"
                               : win32::failure_text("single-instance record", record_code));
  void* view = ::MapViewOfFile(state->owner_record.get(), FILE_MAP_WRITE, 0, 0, sizeof(DWORD));
  if (!view) return make_error(win32::failure_text("single-instance record", ::GetLastError()));
  const DWORD pid = ::GetCurrentProcessId();
  std::memcpy(view, &pid, sizeof pid);
  ::UnmapViewOfFile(view);
  // The pipe's first instance, made here and exclusively: a name someone else made first is
  // taken, and this instance could not be reached through it. Asked first whether the name
  // exists at all, as not every system honours the exclusive creation.
  if (::WaitNamedPipeW(state->pipe_name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return make_error("single-instance pipe " + win32::utf8(state->pipe_name) + " is taken by another process");
  state->first_pipe.reset(win32::create_pipe_instance(state->pipe_name, true, state->security.attributes()));
  if (!state->first_pipe.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)
      return make_error("single-instance pipe " + win32::utf8(state->pipe_name) + " is taken by another process");
    return make_error(win32::failure_text("single-instance pipe", code));
  }
  return std::make_unique<InstanceServer>(std::move(state));
}

}  // namespace deskview::os
