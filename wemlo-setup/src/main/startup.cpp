/*
 * Runs the installer from start to event loop. prepare_installer finds the local application data
 * folder, creates the data folder and takes the instance lock. The state and handlers are then
 * registered, the configuration is built on a sized thread, and the app is built and run. Early
 * endings return quietly, while later failures are fatal.
 */
#include "startup.h"

#include <memory>

#include "commands.h"
#include "config.h"
#include "deskview/default_backend.h"
#include "deskview/os/dialog.h"
#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "deskview/thread.h"
#include "texts.h"
#include "wemlo_setup_assets.h"
#include "window.h"

namespace wemlo::setup {

namespace os = deskview::os;

std::optional<Installer> prepare_installer() {
  auto local_app_data = os::known_folder_path(os::KnownFolder::local_app_data);
  if (!local_app_data) {
    os::message_box(texts::kLocalAppDataUnknown, texts::kMessageBoxCaption);
    return std::nullopt;
  }
  std::string data_dir = os::join_path(*local_app_data, kDataFolderName);
  // A folder that cannot be created ends start-up without a message box.
  if (!os::create_folders(data_dir)) return std::nullopt;

  // Open-always creates the lock file when absent; an open that fails is taken to mean another
  // installer holds it.
  auto lock = os::ExclusiveFile::open(os::join_path(data_dir, kLockFileName),
                                      os::ExclusiveFile::Disposition::open_always);
  if (!lock) {
    os::message_box(texts::kInstallerAlreadyOpen, texts::kMessageBoxCaption);
    return std::nullopt;
  }
  // The lock sits behind a shared pointer, so it stays open as long as the Installer does.
  return Installer{std::move(data_dir), std::move(*local_app_data), std::make_shared<SharedStatus>(),
                   std::make_shared<os::ExclusiveFile>(std::move(*lock))};
}

void configure_installer(deskview::AppBuilder& builder, Installer installer) {
  builder.manage(std::move(installer))
      .invoke_handler(handle_installer_command)
      .setup(setup_installer_window)
      .on_window_event(on_installer_window_event)
      .on_engine_lost(on_installer_engine_lost);
}

deskview::EmbeddedConfig build_installer_config(const deskview::EmbeddedAssets& assets,
                                                std::pair<int, int> icon_metrics) {
  std::optional<deskview::EmbeddedConfig> config;
  auto ran = deskview::run_on_sized_thread("wemlo-config", kConfigThreadStackBytes, [&] {
    auto built = installer_generated_context(assets, icon_metrics);
    // A failure is fatal inside the body, so once the thread returns normally config holds a
    // value.
    if (!built) deskview::fatal("installer configuration failed: " + built.error().display());
    config = std::move(*built);
  });
  if (!ran) deskview::fatal(std::string(texts::kConfigThreadFailed) + ": " + ran.error().message);
  return std::move(*config);
}

void run_installer() {
  auto installer = prepare_installer();
  if (!installer) return;

  deskview::AppBuilder builder;
  configure_installer(builder, std::move(*installer));
  std::unique_ptr<deskview::Backend> backend = deskview::default_backend();
  // The metrics are read before the backend is moved into the builder.
  const std::pair<int, int> icon_metrics = backend->icon_metrics();
  builder.backend(std::move(backend));
  deskview::EmbeddedConfig config = build_installer_config(wemlo_setup_assets(), icon_metrics);
  auto app = builder.build(std::move(config));
  if (!app) deskview::fatal(std::string(texts::kStartupFailed) + ": " + app.error().display());
  app->run();
}

}  // namespace wemlo::setup
