#include "main/setup_app.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <deskview/menu.h>
#include <deskview/tray.h>

#include "main/app_origin.h"
#include "main/build_settings.h"
#include "bundled_web/bundled_web.h"
#include "main/commands.h"
#include "main/scripts.h"
#include "main/setup_updates.h"
#include "main/texts.h"
#include "tray_menu/tray_menu.h"

namespace wemlo::desktop {
namespace {

constexpr const char* kBootstrapPage = "desktop-bootstrap.html";
constexpr const char* kWebviewFolder = "webview";

deskview::Result<void> build_tray_menu_window(deskview::App& app) {
  auto window = tray_menu_window_builder(app).build();
  if (!window) return std::unexpected(window.error());
  return {};
}

}  // namespace

bool is_expected_identifier(std::string_view identifier) {
  return identifier.size() == 31 && identifier == kAppIdentifier;
}

std::optional<deskview::LogicalSize> initial_main_window_size(const std::optional<deskview::Monitor>& monitor) {
  if (!monitor) return std::nullopt;
  const double s = std::isfinite(monitor->scale_factor) && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  const double width = monitor->work_area.size.width / s - kWorkAreaMargin;
  const double height = monitor->work_area.size.height / s - kWorkAreaMargin;
  return deskview::LogicalSize{std::clamp(width, kMinMainWidth, kMaxMainWidth),
                               std::clamp(height, kMinMainHeight, kMaxMainHeight)};
}

deskview::WindowBuilder new_main_window_builder(deskview::App& app, std::string page) {
  return deskview::WindowBuilder(app, kMainWindowLabel, std::move(page));
}

deskview::WindowBuilder& set_main_min_size(deskview::WindowBuilder& builder) {
  return builder.min_inner_size(kMinMainWidth, kMinMainHeight);
}

deskview::TrayIconBuilder& set_tray_tooltip(deskview::TrayIconBuilder& builder) {
  return builder.tooltip(std::string(texts::kTrayTooltip));
}

deskview::WindowBuilder tray_menu_window_builder(deskview::App& app) {
  deskview::WindowBuilder builder(app, kTrayMenuLabel, kTrayMenuPage);
  builder.title(std::string(texts::kTrayWindowTitle))
      .inner_size(kTrayMenuWidth, kTrayMenuHeight)
      .resizable(false)
      .decorations(false)
      .shadow(false)
      .visible(false)
      .always_on_top(true)
      .skip_taskbar(true)
      .focused(false)
      .transparent(true)
      .background_color(deskview::Color{0, 0, 0, 0})
      .incognito(true)
      .use_https_scheme(true)
      .on_navigation(allow_tray_navigation)
      .on_new_window(refuse_new_window)
      .on_permission(deny_all_permissions);
  return builder;
}

deskview::Result<void> setup_app(deskview::App& app) {
  // 1. Only the configuration this program was built with may run it.
  if (!is_expected_identifier(app.config().identifier)) {
    return deskview::make_error(std::string(texts::kWrongConfiguration));
  }

  // 2. Update lock, staged update, update thread (each skipped silently when unavailable).
  setup_updates(app);

  // 3. Tray menu state, before anything can click.
  app.manage(TrayMenuState{});

  // 4. The custom tray menu; without it the icon carries the native menu.
  const auto tray_window = build_tray_menu_window(app);
  if (!tray_window) {
    std::cerr << texts::kCustomTrayUnavailable << tray_window.error().display() << '\n' << std::flush;
  }

  // 5-6. Native menu items and menu, made whatever step 4 gave.
  auto menu = make_native_tray_menu(app);
  if (!menu) return std::unexpected(menu.error());

  // 7. Tray icon.
  deskview::TrayIconBuilder tray(kTrayIconId);
  const auto& icon = app.config().default_window_icon;
  if (!icon) return deskview::make_error(std::string(texts::kTrayIconMissing));
  tray.icon(*icon);
  set_tray_tooltip(tray);
  tray.menu_on_left_click(false);
  if (!tray_window) tray.menu(*menu);
  tray.on_menu_event(on_tray_menu_event).on_icon_event(on_tray_icon_event);
  if (auto built = tray.build(app); !built) return std::unexpected(built.error());

  // 8-9. Size from the primary monitor.
  auto primary = app.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  const deskview::LogicalSize size =
      initial_main_window_size(*primary).value_or(deskview::LogicalSize{kFallbackMainWidth, kFallbackMainHeight});

  // 10. Main window, on the bootstrap page until the packaged content takes over.
  deskview::WindowBuilder main = new_main_window_builder(app, kBootstrapPage);
  main.title(std::string(texts::kMainWindowTitle))
      .inner_size(size.width, size.height)
      .resizable(true)
      .decorations(false)
      .visible(true)
      .center()
      .incognito(false)
      .use_https_scheme(true)
      .on_navigation(allow_app_navigation)
      .on_new_window(refuse_new_window)
      .on_permission(app_origin_policy);
  set_main_min_size(main);
  add_titlebar_script(main);
  std::string bridge = desktop_bridge_script(app.config().version);
  auto data_dir = app.local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  main.data_directory((*data_dir / kWebviewFolder).string());
  // The bridge goes last so that the title bar runs first in every document.
  main.initialization_script(std::move(bridge));
  auto main_window = main.build();
  if (!main_window) return std::unexpected(main_window.error());

  // 11. Packaged content and the first navigation to the connected application.
  return install_bundled_web(*main_window);
}

}  // namespace wemlo::desktop
