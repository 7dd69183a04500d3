#include "start_updates.h"

#include <deskview/error.h>
#include <deskview/thread.h>

#include "staged_install.h"
#include "texts.h"
#include "update_check.h"

namespace wemlo::desktop {
namespace {

constexpr std::size_t kUpdateThreadStackBytes = 2 * 1024 * 1024;

}  // namespace

std::optional<UpdateLock> start_updates(const std::filesystem::path& app_data_dir, UpdateHost host) {
  if (!host_updater_config(host)) return std::nullopt;
  const auto folder = app_data_dir / update_files::folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  auto lock = open_update_lock(folder);
  if (!lock) return std::nullopt;

  // In the program a hand-over does not come back; should the host's exit return, nothing below
  // may run either.
  if (install_staged_update(host, folder) == StagedInstall::handed_over) return std::move(*lock);

  auto started = deskview::start_sized_thread("wemlo-updates", kUpdateThreadStackBytes,
                                             [host = std::move(host), folder] { run_update_loop(host, folder); });
  if (!started) deskview::fatal(texts::update_thread_failed);
  return std::move(*lock);
}

}  // namespace wemlo::desktop
