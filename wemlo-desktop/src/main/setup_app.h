#pragma once
// The setup hook: everything the user sees is made here, once, when the event loop starts.
#include <optional>
#include <string_view>

#include <deskview/app.h>
#include <deskview/geometry.h>
#include <deskview/window.h>

namespace wemlo::desktop {

// Main-window size rule, logical pixels.
inline constexpr double kWorkAreaMargin = 48;
inline constexpr double kMinMainWidth = 360, kMaxMainWidth = 1280;
inline constexpr double kMinMainHeight = 480, kMaxMainHeight = 850;
inline constexpr double kFallbackMainWidth = 1024, kFallbackMainHeight = 700;

// The engine's developer tools: a debug build's windows offer them, a release build's none.
#ifdef NDEBUG
inline constexpr bool kDeveloperTools = false;
#else
inline constexpr bool kDeveloperTools = true;
#endif

// The configuration is the one this program was built for: exactly the compiled-in identifier.
bool is_expected_identifier(std::string_view identifier);

// The main window's first size from the primary monitor; nothing without a monitor.
std::optional<deskview::LogicalSize> initial_main_window_size(const std::optional<deskview::Monitor>& monitor);

deskview::WindowBuilder new_main_window_builder(deskview::App& app, std::string page);
deskview::WindowBuilder& set_main_min_size(deskview::WindowBuilder& builder);
deskview::TrayIconBuilder& set_tray_tooltip(deskview::TrayIconBuilder& builder);

// The window settings of the hidden tray-menu window.
deskview::WindowBuilder tray_menu_window_builder(deskview::App& app);

deskview::Result<void> setup_app(deskview::App& app);

}  // namespace wemlo::desktop
