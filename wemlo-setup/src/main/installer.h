#pragma once
// The one piece of state the whole installer shares: the managed Installer record and its
// mutex-protected install status. The page commands, the folder picker, the window-event handler
// and each installation worker reach the status only through the helpers below, so that its
// rules hold everywhere:
//   - the phase is idle, progress, done or error;
//   - percent is 100 only in done, and never above 99 before;
//   - an error text exists only in phase error (a new accepted attempt clears it);
//   - install_dir keeps the folder of the latest accepted attempt, also after it failed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "deskview/os/files.h"

namespace wemlo::setup {

enum class Phase { idle, progress, done, error };

std::string_view phase_name(Phase phase);

// The exit code a window close asks for in each phase (progress refuses the close instead).
int exit_code_for_phase(Phase phase);

struct InstallStatus {
  Phase phase = Phase::idle;
  std::string stage;  // set to the ready text by make_install_status()
  std::optional<std::string> error;
  std::optional<std::string> install_dir;  // Windows path text
  bool busy = false;                       // the folder dialog is open
  std::uint8_t percent = 0;
};

// The status behind its mutex, shared by reference count between the Installer and the workers.
class SharedStatus {
 public:
  SharedStatus();

  // Every access goes through here; the lock is held for the duration of `fn` only.
  template <class F>
  auto with(F fn) -> decltype(fn(std::declval<InstallStatus&>())) {
    std::lock_guard lock(mutex_);
    return fn(status_);
  }

  // A copy, for readers that need several fields at one moment.
  InstallStatus snapshot();

 private:
  std::mutex mutex_;
  InstallStatus status_;
};

using StatusHandle = std::shared_ptr<SharedStatus>;

inline constexpr std::uint8_t kProgressPercentCap = 99;

// Sets the stage (always) and raises the percent to the offered value, never lowering it and
// never above the cap. Phase, error, folder and busy stay as they are.
void set_install_progress(const StatusHandle& status, std::string_view stage, std::uint8_t percent);

// The accepted start of an attempt, as one step with the check: fails (returns false, changing
// nothing) while the folder dialog is open, while an attempt runs or after one succeeded.
bool try_begin_attempt(InstallStatus& status, std::string folder);

// The worker's final report.
void finish_attempt_done(InstallStatus& status);
void finish_attempt_failed(InstallStatus& status, std::string error_text);

struct Installer {
  std::string data_dir;        // local_app_data joined with WemloInstaller, Windows path text
  std::string local_app_data;  // Windows path text
  StatusHandle status;
  // instance.lock, held open (never read, written or closed) for the life of the process.
  std::shared_ptr<deskview::os::ExclusiveFile> lock_file;
};

}  // namespace wemlo::setup
