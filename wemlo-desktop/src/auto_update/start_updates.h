// What the desktop's setup hook calls, once, on the main thread: take the update lock, install a
// staged update, start the update thread.
#pragma once

#include <filesystem>
#include <optional>

#include "update_files.h"
#include "updater.h"

namespace wemlo::desktop {

// With valid updater settings: creates `updates` in `app_data_dir` (with missing parents), takes
// `updater.lock` exclusively, runs the start-up installation of a staged update (a successful
// hand-over calls host.exit_process(0)), then starts the update thread (2 MiB stack, detached)
// running run_update_loop. Answers the held lock, which the caller keeps as managed state for the
// life of the process. Nothing, and nothing done, when the settings are invalid or the folder or
// the lock cannot be had. A thread that cannot be started ends the process.
std::optional<UpdateLock> start_updates(const std::filesystem::path& app_data_dir, UpdateHost host);

}  // namespace wemlo::desktop
