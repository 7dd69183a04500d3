/*
 * Implements the status rules declared beside them: phase names and exit codes, the locked
 * snapshot, monotonic capped progress, and the begin, done and failed transitions of an attempt.
 */
#include "installer.h"

#include <algorithm>

#include "texts.h"

namespace wemlo::setup {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::progress: return "progress";
    case Phase::done: return "done";
    case Phase::error: return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "idle";
}

int exit_code_for_phase(Phase phase) {
  switch (phase) {
    case Phase::done: return 0;
    case Phase::error: return 1;
    // Idle and progress both give 2.
    default: return 2;
  }
}

SharedStatus::SharedStatus() { status_.stage = std::string(texts::kStageReady); }

InstallStatus SharedStatus::snapshot() {
  std::lock_guard lock(mutex_);
  return status_;
}

void set_install_progress(const StatusHandle& status, std::string_view stage, std::uint8_t percent) {
  status->with([&](InstallStatus& s) {
    s.stage = std::string(stage);
    // With percent at 40, an offer of 30 keeps 40 and an offer of 120 gives 99.
    s.percent = std::min<std::uint8_t>(kProgressPercentCap, std::max(s.percent, percent));
  });
}

bool try_begin_attempt(InstallStatus& status, std::string folder) {
  // Idle and error are accepted, so a failed attempt can be retried.
  if (status.busy || status.phase == Phase::progress || status.phase == Phase::done) return false;
  status.phase = Phase::progress;
  status.stage = std::string(texts::kStagePreparing);
  status.percent = 0;
  status.error.reset();
  status.install_dir = std::move(folder);
  return true;
}

void finish_attempt_done(InstallStatus& status) {
  status.phase = Phase::done;
  status.stage = std::string(texts::kStageInstalled);
  status.percent = 100;
}

void finish_attempt_failed(InstallStatus& status, std::string error_text) {
  status.phase = Phase::error;
  status.error = std::move(error_text);
  // Percent keeps the value the failed attempt reached.
  status.stage = std::string(texts::kStageNotFinished);
}

}  // namespace wemlo::setup
