/*
 * Assembles and starts the desktop application. The builder gets the startup clock,
 * single-instance handling, the updater, notifications, the command handler and the window hooks.
 * It then gets the backend and the embedded config, which is built on a large-stack thread, and
 * run_app runs the result.
 */
#include "main/run_app.h"

#include <chrono>
#include <optional>

#include <deskview/default_backend.h>
#include <deskview/thread.h>

#include "main/commands.h"
#include "main/generated_context.h"
#include "main/setup_app.h"
#include "main/texts.h"
#include "tray_menu/tray_menu.h"
#include "wemlo_desktop_assets.h"

namespace wemlo::desktop {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr const char* kConfigThreadName = "wemlo-config";

}  // namespace

// A second launch's arguments are ignored; the running instance only brings its main window
// forward, dropping any error.
void on_second_instance(deskview::App& app, std::vector<std::string>, std::string) {
  (void)show_main_window(app);
}

deskview::EmbeddedConfig build_config_on_thread(const deskview::EmbeddedAssets& assets,
                                                std::pair<int, int> icon_metrics) {
  // The capability tables are built deep in the framework's code; the main thread's stack is not
  // the place for that on every platform, so the work gets a thread with room to spare.
  std::optional<deskview::EmbeddedConfig> config;
  // 8 MiB stack; the lambda fills config by reference, and a thread that cannot run ends the
  // process.
  auto ran = deskview::run_on_sized_thread(kConfigThreadName, kConfigThreadStack,
                                           [&] { config = generated_context(assets, icon_metrics); });
  if (!ran) deskview::fatal(texts::kConfigThreadFailed);
  return std::move(*config);
}

deskview::App build_desktop_app(const std::function<std::unique_ptr<deskview::Backend>()>& make_backend) {
  deskview::AppBuilder builder;
  builder.manage(StartupClock{std::chrono::steady_clock::now()});
  builder.single_instance(on_second_instance);
  builder.updater();
  builder.notifications();
  builder.invoke_handler(handle_own_command);
  builder.setup(setup_app);
  builder.on_window_event(on_window_event);
  builder.on_window_lost(on_window_lost);

  std::unique_ptr<deskview::Backend> backend = make_backend();
  // Icon metrics are read before the backend is moved into the builder, since the config's icon
  // needs them.
  const std::pair<int, int> icon_metrics = backend->icon_metrics();
  builder.backend(std::move(backend));
  deskview::EmbeddedConfig config = build_config_on_thread(wemlo_desktop_assets(), icon_metrics);

  auto app = builder.build(std::move(config));
  // A failed build ends the process with the startup text followed by the framework's error.
  if (!app) deskview::fatal(std::string(texts::kStartupFailed) + app.error().display());
  return std::move(*app);
}

void run_app() {
  deskview::App app = build_desktop_app([] { return deskview::default_backend(); });
  app.run();
}

}  // namespace wemlo::desktop
