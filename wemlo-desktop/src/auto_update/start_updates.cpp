#include "start_updates.h"

#include <pthread.h>

#include <memory>

#include <deskview/error.h>

#include "staged_install.h"
#include "texts.h"
#include "update_check.h"

namespace wemlo::desktop {
namespace {

struct LoopStart {
  UpdateHost host;
  std::filesystem::path folder;
};

void* update_thread_main(void* arg) {
  std::unique_ptr<LoopStart> start(static_cast<LoopStart*>(arg));
  run_update_loop(std::move(start->host), std::move(start->folder));
}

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

  auto start = std::make_unique<LoopStart>(LoopStart{std::move(host), folder});
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) deskview::fatal(texts::update_thread_failed);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&thread, &attr, update_thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) deskview::fatal(texts::update_thread_failed);
  start.release();  // owned by the thread now
  return std::move(*lock);
}

}  // namespace wemlo::desktop
