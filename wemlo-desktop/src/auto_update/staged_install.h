// Installation of a staged update at start-up, before any window exists.
#pragma once

#include <filesystem>

#include "updater.h"

namespace wemlo::desktop {

enum class StagedInstall {
  nothing_staged,  // no pending.json
  dropped,         // the staged update was unusable; pending.json deleted, nothing started
  not_installed,   // the package could not be started; the line went to standard error
  handed_over,     // the package was started and host.exit_process(0) was called
};

// Reads pending.json and package.bin, checks them as if just downloaded, records the version in
// attempted-version.txt and starts the package. A successful start ends the process through
// host.exit_process(0); every other outcome returns and start-up goes on.
StagedInstall install_staged_update(const UpdateHost& host, const std::filesystem::path& folder);

}  // namespace wemlo::desktop
