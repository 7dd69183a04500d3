#pragma once
// The custom tray menu (a small frameless window placed at the click point), the tray icon's and
// the native menu's handlers, and the window-event handler of both windows.
#include <atomic>
#include <mutex>
#include <optional>

#include <deskview/app.h>
#include <deskview/geometry.h>
#include <deskview/menu.h>
#include <deskview/tray.h>
#include <deskview/url.h>
#include <deskview/window.h>

namespace wemlo::desktop {

inline constexpr const char* kTrayMenuLabel = "tray-menu";
inline constexpr const char* kTrayMenuPage = "wemlo-tray-menu.html";
inline constexpr const char* kTrayMenuPath = "/wemlo-tray-menu.html";
inline constexpr double kTrayMenuWidth = 236;
inline constexpr double kTrayMenuHeight = 112;

// Shared between the tray icon's clicks and the page's "ready": a right click that arrives before
// the page can show itself is kept and served when the page reports ready.
struct TrayMenuState {
  std::mutex pending_mutex;
  std::optional<deskview::ScreenPoint> pending_open;  // guarded by pending_mutex
  std::atomic<bool> page_ready{false};

  TrayMenuState() = default;
  // Managed state is moved in once, before anyone shares it.
  TrayMenuState(TrayMenuState&& other) noexcept
      : pending_open(other.pending_open), page_ready(other.page_ready.load(std::memory_order_relaxed)) {}
};

// Where the menu goes for a click at (x, y) on `monitor` (physical pixels throughout).
struct TrayMenuPlacement {
  deskview::PhysicalPosition position;
  deskview::PhysicalSize size;
};
TrayMenuPlacement tray_menu_placement(const deskview::Monitor& monitor, double x, double y);

deskview::Result<void> open_tray_menu_at(deskview::App& app, double x, double y);
deskview::Result<void> hide_tray_menu(deskview::App& app);

// The local app origin, path exactly "/wemlo-tray-menu.html", no query, no fragment.
bool is_tray_menu_page(const deskview::Url& url);
bool allow_tray_navigation(const deskview::Url& url);

void on_tray_icon_event(deskview::App& app, const deskview::TrayIconEvent& event);
void on_tray_menu_event(deskview::App& app, const deskview::MenuEvent& event);
void on_window_event(deskview::Window& window, deskview::WindowEvent& event);

// The native menu of the tray icon: "open", then "quit".
deskview::Result<deskview::Menu> make_native_tray_menu(deskview::App& app);
// A window the engine took away on its own: without the tray-menu window the icon falls back to
// the native menu, as when that window could not be made; without the main window the program
// ends as it does when its engine is lost.
void on_window_lost(deskview::App& app, const std::string& label, const deskview::Error& why);

}  // namespace wemlo::desktop
