// Child processes as the programs need them: start a program with an added environment, a working
// folder and no window, poll or wait for its exit code, end it; and the shell's "open" of a file.
//
// On Linux a program is started directly (posix_spawn, no PATH search, no shell). Every descriptor
// other than the three standard streams is closed in the child, so a lock held by this process
// (updater.lock, instance.lock) never outlives it inside a child.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deskview/error.h"

namespace deskview::os {

// Where one standard stream of the child goes.
struct StdStream {
  enum class Kind { inherit, null, file_truncate, file_append };
  Kind kind = Kind::inherit;
  std::filesystem::path file;  // for the file kinds

  static StdStream inherit() { return {}; }
  static StdStream null() { return {Kind::null, {}}; }
  static StdStream to_file(std::filesystem::path p) { return {Kind::file_truncate, std::move(p)}; }
  static StdStream append_to(std::filesystem::path p) { return {Kind::file_append, std::move(p)}; }
};

struct ProcessOptions {
  std::filesystem::path program;        // the executable itself; never looked up on PATH
  std::vector<std::string> arguments;   // argv[1...]; argv[0] is the program path
  // Added to the inherited environment; a name already present takes the new value.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_directory;  // none: this process's own
  // Windows: CREATE_NO_WINDOW. Linux has no console windows; the child gets a new process group
  // so that a terminal's Ctrl+C aimed at us does not reach it.
  bool no_window = false;
  StdStream std_in = StdStream::inherit();
  StdStream std_out = StdStream::inherit();
  StdStream std_err = StdStream::inherit();
};

// How a child ended. `code` is the exit code of a normal exit; a child ended by a signal has
// `signal` set and `code` 128 + signal, the value a shell would report.
struct ExitStatus {
  int code = 0;
  std::optional<int> signal;
  bool abnormal() const { return signal.has_value(); }
  bool success() const { return !signal && code == 0; }
};

// One started child. Move-only. Dropping it does not end the child: a child nobody waited for is
// reaped in the background so that it leaves no zombie.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int id() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Asks, without waiting, whether the child has ended: its exit status when it has (reaping
  // it), nothing while it runs, or the system's text when the question itself fails (a child
  // the system reaped on its own, with SIGCHLD ignored, can no longer be asked about).
  Result<std::optional<ExitStatus>> query_exit();
  // The exit status if the child has ended (reaping it); nothing while it runs or when the
  // question fails.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Polls until the child ends or the time is up.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Ends the child at once (SIGKILL, like TerminateProcess). Harmless after it has ended.
  Result<void> kill();

 private:
  friend Result<Process> start_process(const ProcessOptions&);
  explicit Process(int pid, void* handle = nullptr) : pid_(pid), handle_(handle) {}
  void release();
  int pid_ = -1;
  void* handle_ = nullptr;  // the process handle on Windows
  std::optional<ExitStatus> status_;
};

// Starts the child. A program that cannot be started (missing, not executable, wrong format)
// answers the operating system's error text; nothing runs then.
Result<Process> start_process(const ProcessOptions& options);

// The shell's "open" verb for an executable file with a Windows parameter string. On Linux the
// file is started directly, its argv[1...] being `parameters` split by the rules of
// CommandLineToArgvW (so the quoting a caller writes for Windows reaches the child as the same
// argument list); no working folder is given; the child is detached and reaped in the background.
// Success means the program was started, which is all ShellExecuteW reports.
Result<void> shell_open(const std::filesystem::path& file,
                        std::string_view parameters);

// Windows command-line splitting (CommandLineToArgvW's rules for the arguments after the program
// name): white space separates, double quotes group, 2n backslashes before a quote give n and the
// quote acts, 2n+1 give n and a literal quote, "" inside quotes gives a literal quote.
std::vector<std::string> split_command_line(std::string_view parameters);

}  // namespace deskview::os
