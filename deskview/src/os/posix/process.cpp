/*
 * Starts child processes with posix_spawn and tracks each one through a `Process` that holds its
 * pid and, once reaped, its cached exit status. The internal `spawn` builds file actions for the
 * three standard streams, closes every other descriptor, resets signal state, merges the
 * environment and builds argv before starting the child. `query_exit`, `wait`, `wait_for` and
 * `kill` all reap with waitpid and fill `status_` once, after which the pid is never used again.
 * Dropping or overwriting a `Process` whose child has not been reaped hands the pid to a detached
 * thread that reaps it.
 */
#include "deskview/os/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The current environment, copied into the child's environment below.
extern char** environ;

namespace deskview::os {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Reaps a child nobody else will wait for, so that it leaves no zombie behind.
void reap_in_background(int pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Only EINTR retries; any other failure, such as the child being reaped elsewhere, ends the
      // thread.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until this process ends; nothing worse.
  }
}

// A normal exit gives its code, and death by a signal gives that signal plus the shell-style code
// 128 + signal, so SIGKILL (9) gives 137. Any other status leaves a default `ExitStatus`.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.code = 128 + *s.signal;
  }
  return s;
}

class SpawnActions {
 public:
  // `ok_` records whether init succeeded, so the destructor destroys only what was initialised and
  // `spawn` can refuse to continue.
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Returns 0 or an errno value, like the posix_spawn calls. Inherit adds no action, and output
// files are created with mode 0644 before the child's umask applies.
int add_stream(posix_spawn_file_actions_t* fa, int fd, const StdStream& s, bool for_reading) {
  switch (s.kind) {
    case StdStream::Kind::inherit:
      return 0;
    case StdStream::Kind::null:
      return ::posix_spawn_file_actions_addopen(fa, fd, "/dev/null", for_reading ? O_RDONLY : O_WRONLY, 0);
    case StdStream::Kind::file_truncate:
      return ::posix_spawn_file_actions_addopen(
          fa, fd, s.file.c_str(), for_reading ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0644);
    case StdStream::Kind::file_append:
      return ::posix_spawn_file_actions_addopen(
          fa, fd, s.file.c_str(), for_reading ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND), 0644);
  }
  return EINVAL;
}

Result<int> spawn(const ProcessOptions& o) {
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return make_error(errno_text(ENOMEM));

  int rc = 0;
  // The chain stops at the first failing stream, and `rc` then holds that stream's error.
  if ((rc = add_stream(actions.get(), 0, o.std_in, true)) != 0 ||
      (rc = add_stream(actions.get(), 1, o.std_out, false)) != 0 ||
      (rc = add_stream(actions.get(), 2, o.std_err, false)) != 0)
    return make_error(errno_text(rc));
  // Only the three standard streams are handed down (Windows: no inherited handles).
  if ((rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) != 0)
    return make_error(errno_text(rc));
  if (o.working_directory) {
    if ((rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), o.working_directory->c_str())) != 0)
      return make_error(errno_text(rc));
  }

  // The child starts with default signal handling and an empty mask, whatever this process set.
  sigset_t all, none;
  // Every signal is reset to its default action in the child, not only the ones this process
  // changed.
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (o.no_window) {
    // A process group of 0 makes the child the leader of a new group named after its own pid.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> env_storage;
  // Inherited entries whose name, meaning the text before "=" or the whole entry when there is
  // none, exactly matches an override are dropped; the overrides are appended after the loop, so
  // `PATH=/bin` with an override of PATH to /opt gives `PATH=/opt`.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : o.environment)
      if (k == name) replaced = true;
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [k, v] : o.environment) env_storage.push_back(k + "=" + v);

  std::string program = o.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // The arguments are copied so that `data()` yields the mutable `char*` that argv needs, and
  // these locals stay alive until posix_spawn returns.
  std::vector<std::string> args = o.arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission, not an executable) here, before any
  // child code runs, so a caller learns at once that nothing was started.
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return make_error(errno_text(rc));
  return pid;
}

}  // namespace

Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // The source is left with no pid, so its own destruction neither waits for nor reaps the child.
  other.pid_ = -1;
  other.status_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child this object held is released first, so it is reaped in the background and not
    // leaked as a zombie.
    release();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (pid_ > 0 && !status_) reap_in_background(pid_);
  pid_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>> Process::query_exit() {
  // Once a status is cached, or when there is no child, the cached status is returned without
  // another waitpid call.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return make_error(errno_text(errno));
  // WNOHANG makes waitpid return 0 while the child still runs, and `status_` then stays empty.
  if (r == pid_) status_ = decode(status);
  return status_;
}

// Errors fold into "not exited yet".
std::optional<ExitStatus> Process::try_wait() { return query_exit().value_or(std::nullopt); }

ExitStatus Process::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A waitpid failure is recorded as exit code 1, so later calls return that value instead of
  // waiting again.
  status_ = r == pid_ ? decode(status) : ExitStatus{.code = 1};
  return *status_;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = try_wait()) return s;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Polls every 10 ms, so the call can overrun `limit` by about one interval, and a zero limit
    // checks exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> Process::kill() {
  // Once reaped the pid may belong to somebody else: never signal it then.
  if (pid_ <= 0 || try_wait()) return {};
  // ESRCH means the child is already gone, which counts as success.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return make_error(errno_text(errno));
  return {};
}

Result<Process> start_process(const ProcessOptions& options) {
  auto pid = spawn(options);
  if (!pid) return std::unexpected(pid.error());
  return Process(*pid);
}

// Splits text with Windows command-line rules. Spaces and tabs separate arguments outside quotes,
// and quotes toggle quoting without being kept. Inside quotes a doubled quote gives one literal
// quote. So `a "b c" d` gives a, b c and d, and `""` gives one empty argument.
std::vector<std::string> split_command_line(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, n = s.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = s[i];
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && s[i] == '\\') ++count, ++i;
        // Before a quote, 2n backslashes give n backslashes and the quote keeps its quoting role,
        // while 2n+1 give n backslashes and a literal quote; so `\\\"x` gives `\"x`. Backslashes
        // not before a quote stay as written.
        if (i < n && s[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && is_space(c)) break;
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// Runs `file` directly as a program with the split parameters; no file-type association is looked
// up, and start errors are passed back.
Result<void> shell_open(const std::filesystem::path& file,
                        std::string_view parameters) {
  ProcessOptions o;
  o.program = file;
  o.arguments = split_command_line(parameters);
  o.no_window = true;  // its own process group: it must outlive us untouched
  auto p = start_process(o);
  if (!p) return std::unexpected(p.error());
  // Dropping the handle detaches the child; it is reaped in the background while we live.
  return {};
}

}  // namespace deskview::os
