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
      .devtools(kDeveloperTools)
      .incognito(true)
      .use_https_scheme(true)
      .on_navigation(allow_tray_navigation)
      .on_new_window(refuse_new_window)
      .on_permission(deny_all_permissions);
  return builder;
}

namespace {

// The tray icon carries the native menu only when the custom tray menu could not be made.
deskview::Result<void> build_tray_icon(deskview::App& app, const deskview::Menu& native_menu, bool custom_menu) {
  deskview::TrayIconBuilder tray(kTrayIconId);
  const auto& icon = app.config().default_window_icon;
  if (!icon) return deskview::make_error(std::string(texts::kTrayIconMissing));
  tray.icon(*icon);
  set_tray_tooltip(tray);
  tray.menu_on_left_click(false);
  if (!custom_menu) tray.menu(native_menu);
  tray.on_menu_event(on_tray_menu_event).on_icon_event(on_tray_icon_event);
  if (auto built = tray.build(app); !built) return std::unexpected(built.error());
  return {};
}

deskview::Result<deskview::LogicalSize> main_window_size(deskview::App& app) {
  auto primary = app.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  return initial_main_window_size(*primary).value_or(deskview::LogicalSize{kFallbackMainWidth, kFallbackMainHeight});
}

// The main window opens on the bootstrap page until the bundled web takes over.
deskview::Result<deskview::Window> build_main_window(deskview::App& app, deskview::LogicalSize size) {
  deskview::WindowBuilder main = new_main_window_builder(app, kBootstrapPage);
  main.title(std::string(texts::kMainWindowTitle))
      .inner_size(size.width, size.height)
      .resizable(true)
      .decorations(false)
      .visible(true)
      .center()
      .devtools(kDeveloperTools)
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
  return main.build();
}

}  // namespace

deskview::Result<void> setup_app(deskview::App& app) {
  // Only the configuration this program was built with may run it.
  if (!is_expected_identifier(app.config().identifier)) {
    return deskview::make_error(std::string(texts::kWrongConfiguration));
  }
  // Each part of the updates is skipped silently when it cannot be had.
  setup_updates(app);
  // The tray menu's state exists before anything can click.
  app.manage(TrayMenuState{});

  const auto tray_window = build_tray_menu_window(app);
  if (!tray_window) {
    std::cerr << texts::kCustomTrayUnavailable << tray_window.error().display() << '\n' << std::flush;
  }
  // Made whatever the custom tray menu gave, so that a failure to make it is reported the same
  // way either time.
  auto native_menu = make_native_tray_menu(app);
  if (!native_menu) return std::unexpected(native_menu.error());
  if (auto tray = build_tray_icon(app, *native_menu, tray_window.has_value()); !tray) return tray;

  auto size = main_window_size(app);
  if (!size) return std::unexpected(size.error());
  auto main_window = build_main_window(app, *size);
  if (!main_window) return std::unexpected(main_window.error());
  // The bundled web answers from here on, and the window goes on to the connected application.
  return install_bundled_web(*main_window);
}

}  // namespace wemlo::desktop
