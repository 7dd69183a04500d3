/*
 * Places and shows the frameless tray-menu window at a right click, hides it on close or loss of
 * focus, and routes the tray icon's and native menu's events. A click that comes before the page
 * reports ready is parked in the managed TrayMenuState instead of shown. Placement is worked out
 * in physical pixels, scaled by the monitor, and converted with saturating rounding. Losing the
 * tray-menu window swaps the icon to the native menu, and losing any other window ends the
 * program.
 */
#include "tray_menu/tray_menu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include "main/app_origin.h"
#include "main/commands.h"
#include "main/texts.h"

namespace wemlo::desktop {
namespace {

// Optional calls, so a page that has not defined these hooks turns the eval into a no-op instead
// of a script error.
constexpr const char* kTrayOpenScript = "window.wemloTrayOpen?.()";
constexpr const char* kTrayResetScript = "window.wemloTrayReset?.()";
// Logical pixels; tray_menu_placement scales it by the monitor's factor like the menu size.
constexpr double kTrayMenuMargin = 7;

// Rounds, then clamps to the uint32 range: -3.2 and NaN give 0, 235.5 gives 236, 1e10 gives
// 4294967295.
std::uint32_t to_u32_saturating(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r > 0)) return 0;          // also NaN
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// NaN is tested first because every comparison with it is false and it would reach the cast;
// out-of-range values clamp to the int32 limits.
std::int32_t to_i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

void write_line(std::string_view prefix, const std::string& text) {
  std::cerr << prefix << text << '\n' << std::flush;
}

}  // namespace

TrayMenuPlacement tray_menu_placement(const deskview::Monitor& monitor, double x, double y) {
  const double s = monitor.scale_factor;
  const std::uint32_t w = to_u32_saturating(kTrayMenuWidth * s);
  const std::uint32_t h = to_u32_saturating(kTrayMenuHeight * s);
  // The rounded whole-pixel size is what gets fitted, so the placement matches the size the window
  // is actually given.
  const double width = w;
  const double height = h;
  const double left = monitor.position.x;
  const double top = monitor.position.y;
  const double right = left + monitor.size.width;
  const double bottom = top + monitor.size.height;
  const double m = kTrayMenuMargin * s;

  // Prefer the menu to the right of the cursor and above it, as the notification area suggests;
  // flip to the other side where it would leave the monitor.
  const double x0 = x - m + width <= right ? x - m : x - width + m;
  // Scale 1.5 on a 1920x1080 monitor at (0,0), click at (1900,1060): w=354, h=168, m=10.5.
  // 1889.5+354 overflows the right edge, so x0=1556.5. y0=902.5 fits above, and rounding gives
  // (1557, 903).
  const double y0 = y - height + m >= top ? y - height + m : y - m;
  // std::max keeps the upper bound at least `left` when the menu is wider than the monitor, since
  // clamp needs lo <= hi; the menu then sits at the left edge.
  const double px = std::clamp(x0, left, std::max(right - width, left));
  const double py = std::clamp(y0, top, std::max(bottom - height, top));
  return {{to_i32_saturating(px), to_i32_saturating(py)}, {w, h}};
}

deskview::Result<void> open_tray_menu_at(deskview::App& app, double x, double y) {
  auto window = app.get_window(kTrayMenuLabel);
  // No tray-menu window, never built or lost, is not an error: the click is dropped.
  if (!window) return {};
  auto& state = app.state<TrayMenuState>();
  // Until the page is ready nothing is shown, and a later early click overwrites an earlier
  // pending point.
  if (!state.page_ready.load(std::memory_order_relaxed)) {
    std::lock_guard lock(state.pending_mutex);
    state.pending_open = deskview::ScreenPoint{x, y};
    return {};
  }
  auto at_point = app.monitor_from_point(x, y);
  if (!at_point) return std::unexpected(at_point.error());
  auto primary = app.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  // Falls back to the primary monitor when none contains the point; with neither, the window keeps
  // its current position and size.
  const std::optional<deskview::Monitor>& monitor = *at_point ? *at_point : *primary;
  if (monitor) {
    const TrayMenuPlacement placement = tray_menu_placement(*monitor, x, y);
    if (auto r = window->set_position(placement.position); !r) return r;
    if (auto r = window->set_size(placement.size); !r) return r;
  }
  // The menu's page is told to open before the window appears, and focus comes last so that losing
  // focus later hides it through on_window_event.
  if (auto r = window->eval(kTrayOpenScript); !r) return r;
  if (auto r = window->show(); !r) return r;
  return window->set_focus();
}

deskview::Result<void> hide_tray_menu(deskview::App& app) {
  auto window = app.get_window(kTrayMenuLabel);
  if (!window) return {};
  // The page is reset before hiding; if the eval fails the window stays visible.
  if (auto r = window->eval(kTrayResetScript); !r) return r;
  return window->hide();
}

bool is_tray_menu_page(const deskview::Url& url) {
  // Exact match only: the same path with a query or fragment is refused as a navigation.
  return is_local_app_origin(url) && url.path == kTrayMenuPath && !url.query && !url.fragment;
}

bool allow_tray_navigation(const deskview::Url& url) { return is_tray_menu_page(url); }

void on_tray_icon_event(deskview::App& app, const deskview::TrayIconEvent& event) {
  using Event = deskview::TrayIconEvent;
  // Only a completed click, on button release, acts; presses and other event kinds are ignored.
  if (event.kind != Event::Kind::click || event.state != Event::ButtonState::up) return;
  deskview::Result<void> result;
  switch (event.button) {
    case Event::Button::left:
      result = show_main_window(app);
      break;
    case Event::Button::right:
      result = open_tray_menu_at(app, event.position.x, event.position.y);
      break;
    // A middle click does nothing and logs nothing.
    case Event::Button::middle:
      return;
  }
  if (!result) write_line(texts::kTrayActionFailed, result.error().display());
}

void on_tray_menu_event(deskview::App& app, const deskview::MenuEvent& event) {
  if (event.id == "open") {
    if (auto r = show_main_window(app); !r) write_line(texts::kRestoreFailed, r.error().display());
  } else if (event.id == "quit") {
    // A normal exit with code 0, through the menu rather than the main window, which only hides.
    app.exit(0);
  }
}

void on_window_event(deskview::Window& window, deskview::WindowEvent& event) {
  using Kind = deskview::WindowEvent::Kind;
  if (window.label() == kMainWindowLabel) {
    if (event.kind == Kind::close_requested) {
      // The application lives in the tray: closing the window only hides it.
      event.prevent_close();
      // If hiding fails the page is not told anything about attention.
      if (auto r = window.hide(); !r) {
        write_line(texts::kHideFailed, r.error().display());
        return;
      }
      // After hiding, the main window's attention is switched off; on focus changes it follows the
      // new focus flag.
      if (auto main = window.app().get_window(kMainWindowLabel)) send_window_attention(*main, false);
    } else if (event.kind == Kind::focused) {
      if (auto main = window.app().get_window(kMainWindowLabel)) send_window_attention(*main, event.focused);
    }
  } else if (window.label() == kTrayMenuLabel) {
    if (event.kind == Kind::close_requested) {
      // The tray-menu window is never destroyed by the user: close and loss of focus both only
      // hide and reset it, and failures are ignored.
      event.prevent_close();
      deskview::App app = window.app();
      (void)hide_tray_menu(app);
    } else if (event.kind == Kind::focused && !event.focused) {
      deskview::App app = window.app();
      (void)hide_tray_menu(app);
    }
  }
}

deskview::Result<deskview::Menu> make_native_tray_menu(deskview::App& app) {
  auto open_item = deskview::make_menu_item(app, "open", std::string(texts::kMenuOpen), true);
  if (!open_item) return std::unexpected(open_item.error());
  auto quit_item = deskview::make_menu_item(app, "quit", std::string(texts::kMenuQuit), true);
  if (!quit_item) return std::unexpected(quit_item.error());
  // Item ids "open" and "quit" are the ones on_tray_menu_event matches.
  return deskview::make_menu(app, {*open_item, *quit_item});
}

void on_window_lost(deskview::App& app, const std::string& label, const deskview::Error& why) {
  if (label == kTrayMenuLabel) {
    write_line(texts::kCustomTrayUnavailable, why.display());
    auto menu = make_native_tray_menu(app);
    auto tray = app.tray_by_id(kTrayIconId);
    // Returns only when the menu, the icon lookup and set_menu all succeed; any failure falls
    // through to exit.
    if (menu && tray && tray->set_menu(app, *menu)) return;
    // An icon with neither menu leaves the user no way to quit.
  }
  // Reached for every window other than the tray menu, and for the tray menu when the native
  // fallback could not be installed.
  app.exit(deskview::kEngineLostExitCode);
}

}  // namespace wemlo::desktop
