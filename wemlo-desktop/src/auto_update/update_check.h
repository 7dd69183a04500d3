// The update thread: one check at fixed intervals; a newer, correctly signed package is staged in
// the update folder for the next start.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "updater.h"
#include <deskview/error.h>

namespace wemlo::desktop {

inline constexpr std::chrono::seconds update_first_delay{30};
inline constexpr std::chrono::seconds update_interval{900};
inline constexpr std::chrono::seconds update_retry_interval{300};

// One check: success whether or not anything was staged, or one error text.
deskview::Result<void> check_for_update(const std::filesystem::path& folder,
                                        const UpdateHost& host);

// One round of the loop: a check, and on failure the line "Wemlo update: <error>; retrying in five
// minutes" on `err`. Answers how long to sleep before the next round.
std::chrono::seconds run_update_round(const std::filesystem::path& folder, const UpdateHost& host,
                                      std::FILE* err);

// The body of the update thread: 30 s, then rounds for ever. Never returns.
[[noreturn]] void run_update_loop(UpdateHost host, std::filesystem::path folder);

// The moves of the staging, in their fixed order: pending.json deleted first, package.next written
// and renamed over package.bin, pending.next written and renamed to pending.json last, so that an
// existing pending.json always describes the package.bin beside it.
enum class StagingMove {
  old_record_removed,   // pending.json deleted
  package_written,      // package.next written
  old_package_removed,  // package.bin deleted
  package_in_place,     // package.next renamed to package.bin
  record_written,       // pending.next written
  record_in_place,      // pending.next renamed to pending.json: the update is staged
};

// Stages `package` with its record. `stop_after`, for tests only, ends the staging after that move
// as if the process had died there; it answers success then.
deskview::Result<void> stage_update(const std::filesystem::path& folder,
                                    std::span<const std::uint8_t> package,
                                    std::string_view pending_text,
                                    StagingMove stop_after = StagingMove::record_in_place);

}  // namespace wemlo::desktop
