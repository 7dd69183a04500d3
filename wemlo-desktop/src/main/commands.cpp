/*
 * Implements the three page commands and the window-state report. handle_own_command picks a body
 * by command name. Each body reads its arguments, checks that the calling window has the right
 * label and URL, and runs the action; its outcome resolves or rejects the page's call.
 * window_control answers a successful action with read_window_state's report, and notify_message
 * cleans its texts before showing them. tray_action shares TrayMenuState with the tray-menu code
 * to open any position left pending.
 */
#include "main/commands.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include <deskview/notification.h>
#include <deskview/url.h>
#include <deskview/utf8.h>

#include "main/app_origin.h"
#include "main/build_settings.h"
#include "main/texts.h"
#include "tray_menu/tray_menu.h"

namespace wemlo::desktop {
namespace {

constexpr std::string_view kResizePrefix = "resize:";
constexpr std::size_t kTitleLimit = 100;
constexpr std::size_t kBodyLimit = 240;

// Wraps a fixed text as the error a command is rejected with.
std::unexpected<deskview::Error> denied(std::string_view text) { return deskview::make_error(std::string(text)); }

// ---- Unicode helpers -------------------------------------------------------------------------

void append_utf8(std::string& out, char32_t cp) {
  // Standard UTF-8 encoding by range; e.g. U+00E9 gives 0xC3 0xA9 (0xC0 | 0xE9>>6 = 0xC3, 0x80 |
  // 0x29 = 0xA9).
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// C0 controls, DEL and the C1 range 0x80 to 0x9F count as control characters; tab and newline are
// among them.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// ---- Sender checks ---------------------------------------------------------------------------

deskview::Result<void> check_window_sender(deskview::Window& window) {
  // Both the label and the current URL must match, so a main window navigated off the app origin
  // loses access; a failed URL read passes its own error through.
  if (window.label() != kMainWindowLabel) return denied(texts::kWindowSenderDenied);
  auto url = window.url();
  if (!url) return std::unexpected(url.error());
  if (!is_app_origin(*url)) return denied(texts::kWindowSenderDenied);
  return {};
}

deskview::Result<void> check_notification_sender(deskview::Window& window) {
  if (window.label() != kMainWindowLabel) return denied(texts::kNotificationSenderDenied);
  auto url = window.url();
  if (!url) return denied(texts::kNotificationSenderDenied);
  // Only the connected application may raise alerts; the desktop's own pages may not.
  if (!is_app_origin(*url) || !url->host || *url->host != kConnectedHost) {
    return denied(texts::kNotificationSenderDenied);
  }
  return {};
}

deskview::Result<void> check_tray_sender(deskview::Window& window) {
  if (window.label() != kTrayMenuLabel) return denied(texts::kTraySenderDenied);
  auto url = window.url();
  if (!url) return std::unexpected(url.error());
  if (!is_tray_menu_page(*url)) return denied(texts::kTraySenderDenied);
  return {};
}

// ---- Command bodies --------------------------------------------------------------------------

deskview::Result<void> run_window_action(deskview::Window& window, std::string_view action) {
  // Unknown actions fall through to kUnknownWindowAction; after a successful hide or minimize the
  // page is told it lost the foreground.
  if (action == "hide") {
    if (auto r = window.hide(); !r) return r;
    send_window_attention(window, false);
    return {};
  }
  if (action == "drag") return window.start_dragging();
  // Does nothing here: window_control still answers with the report, so the page can ask for state
  // this way.
  if (action == "state") return {};
  if (action == "restore") {
    deskview::App app = window.app();
    return show_main_window(app);
  }
  if (action == "connect") {
    // Navigates back to the connected origin's root; a connected host that does not parse is
    // rejected.
    auto url = deskview::parse_url(connected_origin());
    if (!url) return denied(texts::kInvalidConnectedUrl);
    return window.navigate(*url);
  }
  if (action == "minimize") {
    if (auto r = window.minimize(); !r) return r;
    send_window_attention(window, false);
    return {};
  }
  if (action == "toggle_maximize") {
    // Reads the current state and calls the opposite, so a failed read changes nothing.
    auto maximized = window.is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    return *maximized ? window.unmaximize() : window.maximize();
  }
  if (action.starts_with(kResizePrefix)) {
    // E.g. resize:NorthEast strips to NorthEast and starts a north-east resize drag; resize:up is
    // rejected.
    auto direction = parse_resize_direction(strip_resize_prefix(action));
    if (!direction) return denied(texts::kInvalidResizeDirection);
    return window.start_resize_dragging(*direction);
  }
  return denied(texts::kUnknownWindowAction);
}

CommandResult window_control(deskview::InvokeRequest& request) {
  // The argument is read before the sender check, so a call missing it is rejected with the
  // argument error whatever window sent it.
  auto action = deskview::arg<std::string>(request, "action");
  if (!action) return std::unexpected(action.error());
  deskview::Window& window = request.window;
  if (auto r = check_window_sender(window); !r) return std::unexpected(r.error());
  if (auto r = run_window_action(window, *action); !r) return std::unexpected(r.error());
  // Success answers with the window's fresh state report rather than null.
  return read_window_state(window);
}

CommandResult notify_message(deskview::InvokeRequest& request) {
  auto title = deskview::arg<std::string>(request, "title");
  if (!title) return std::unexpected(title.error());
  auto body = deskview::arg<std::string>(request, "body");
  if (!body) return std::unexpected(body.error());
  if (auto r = check_notification_sender(request.window); !r) return std::unexpected(r.error());

  // Texts are cleaned before the blank test, so a title of only control characters becomes empty
  // and is rejected.
  std::string clean_title = clean_notification_title(*title);
  std::string clean_body = clean_notification_body(*body);
  if (is_blank(clean_title) || is_blank(clean_body)) return denied(texts::kNotificationTextRequired);
  deskview::App app = request.window.app();
  deskview::Notification notification(app);
  notification.title(std::move(clean_title)).body(std::move(clean_body));
  if (auto r = notification.show(); !r) return std::unexpected(r.error());
  // A shown notification answers the page with JSON null.
  return nullptr;
}

CommandResult tray_action(deskview::InvokeRequest& request) {
  auto action = deskview::arg<std::string>(request, "action");
  if (!action) return std::unexpected(action.error());
  if (auto r = check_tray_sender(request.window); !r) return std::unexpected(r.error());
  deskview::App app = request.window.app();

  if (*action == "hide") {
    if (auto r = hide_tray_menu(app); !r) return std::unexpected(r.error());
    return nullptr;
  }
  if (*action == "open") {
    if (auto r = hide_tray_menu(app); !r) return std::unexpected(r.error());
    if (auto r = show_main_window(app); !r) return std::unexpected(r.error());
    return nullptr;
  }
  // Requests exit with code 0; the null answer follows the request.
  if (*action == "quit") {
    app.exit(0);
    return nullptr;
  }
  if (*action == "ready") {
    // The tray page reports it is ready: page_ready is set, then any position left in pending_open
    // is taken out under the mutex so it is opened once, and the opening runs after the lock is
    // released.
    auto& state = app.state<TrayMenuState>();
    state.page_ready.store(true, std::memory_order_relaxed);
    std::optional<deskview::ScreenPoint> point;
    {
      std::lock_guard lock(state.pending_mutex);
      point = std::exchange(state.pending_open, std::nullopt);
    }
    if (point) {
      if (auto r = open_tray_menu_at(app, point->x, point->y); !r) {
        return std::unexpected(r.error());
      }
    }
    return nullptr;
  }
  return denied(texts::kUnknownTrayAction);
}

}  // namespace

// ---- Public helpers --------------------------------------------------------------------------

bool handle_own_command(deskview::InvokeRequest& request) {
  // Commands other than these three return false untouched; a taken command is answered by resolve
  // or reject.
  CommandResult (*body)(deskview::InvokeRequest&) = nullptr;
  if (request.command == "window_control") body = window_control;
  else if (request.command == "notify_message") body = notify_message;
  else if (request.command == "tray_action") body = tray_action;
  else return false;

  CommandResult result = body(request);
  if (result) request.responder.resolve(std::move(*result));
  else request.responder.reject(std::move(result.error()));
  return true;
}

deskview::Result<void> show_main_window(deskview::App& app) {
  auto window = app.get_window(kMainWindowLabel);
  // A missing main window is not an error: the call succeeds and does nothing.
  if (!window) return {};
  if (auto r = window->unminimize(); !r) return r;
  // Order is unminimize, then show, then focus; the first failure stops the rest.
  if (auto r = window->show(); !r) return r;
  return window->set_focus();
}

bool is_window_visible(const std::optional<deskview::Window>& window) {
  if (!window) return false;
  // A failed visibility read counts as hidden.
  auto visible = window->is_visible();
  return visible && *visible;
}

std::optional<deskview::TrayIcon> find_app_tray_icon(const deskview::App& app) {
  return app.tray_by_id(kTrayIconId);
}

std::string_view strip_resize_prefix(std::string_view action) { return action.substr(kResizePrefix.size()); }

std::optional<deskview::ResizeDirection> parse_resize_direction(std::string_view name) {
  using D = deskview::ResizeDirection;
  // Exact, case-sensitive names; e.g. east yields nullopt.
  static constexpr std::array<std::pair<std::string_view, D>, 8> kDirections = {{
      {"East", D::East}, {"North", D::North}, {"NorthEast", D::NorthEast}, {"NorthWest", D::NorthWest},
      {"South", D::South}, {"SouthEast", D::SouthEast}, {"SouthWest", D::SouthWest}, {"West", D::West},
  }};
  for (const auto& [text, direction] : kDirections) {
    if (text == name) return direction;
  }
  return std::nullopt;
}

bool fits_work_area(deskview::PhysicalPosition position, deskview::PhysicalSize outer,
                    const deskview::PhysicalRect& work_area) {
  // Widened to 64 bits so coordinate plus size cannot overflow; e.g. position (0,0) and size
  // 1920x1040 in a 1920x1040 area at (0,0) fits, while x = -8 does not.
  const std::int64_t x = position.x, y = position.y;
  const std::int64_t ax = work_area.position.x, ay = work_area.position.y;
  return x >= ax && y >= ay && x + std::int64_t{outer.width} <= ax + std::int64_t{work_area.size.width} &&
         y + std::int64_t{outer.height} <= ay + std::int64_t{work_area.size.height};
}

std::uint64_t uptime_ms(std::chrono::steady_clock::time_point started,
                        std::chrono::steady_clock::time_point now) {
  const auto elapsed = now - started;
  // A start later than now gives 0 rather than a wrapped unsigned value.
  if (elapsed.count() < 0) return 0;
  // Whole seconds and the sub-second nanoseconds are converted separately; e.g. 2.3456789 s gives
  // 2*1000 + 345678900/1000000 = 2345.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

CommandResult read_window_state(deskview::Window& window) {
  auto inner = window.inner_size();
  if (!inner) return std::unexpected(inner.error());
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  // A scale that is zero, negative, subnormal, infinite or NaN ends the process, so the division
  // below always has a positive normal divisor.
  if (!std::isnormal(*scale) || *scale <= 0) deskview::fatal(texts::kBadScaleFactor);

  auto logical = [&](std::uint32_t physical) -> nlohmann::json {
    // Physical pixels to logical; e.g. 1500 at scale 1.5 gives 1000. A non-finite quotient becomes
    // JSON null.
    const double v = static_cast<double>(physical) / *scale;
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  };
  nlohmann::json report = nlohmann::json::object();
  report["width"] = logical(inner->width);
  report["height"] = logical(inner->height);

  // Each flag is read through a member pointer; the first failed read rejects the whole report.
  const std::pair<const char*, deskview::Result<bool> (deskview::Window::*)() const> flags[] = {
      {"maximized", &deskview::Window::is_maximized}, {"minimized", &deskview::Window::is_minimized},
      {"visible", &deskview::Window::is_visible},     {"decorated", &deskview::Window::is_decorated},
      {"resizable", &deskview::Window::is_resizable},
  };
  for (const auto& [key, read] : flags) {
    auto value = (window.*read)();
    if (!value) return std::unexpected(value.error());
    report[key] = *value;
  }

  deskview::App app = window.app();
  report["tray"] = find_app_tray_icon(app).has_value();
  report["tray_menu_visible"] = is_window_visible(app.get_window(kTrayMenuLabel));
  // Uptime is measured from the StartupClock managed when the app was built.
  report["uptimeMs"] = uptime_ms(app.state<StartupClock>().started, std::chrono::steady_clock::now());

  auto monitor = window.current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  // Without a current monitor the report is returned without fitsWorkArea.
  if (!*monitor) return report;
  auto position = window.outer_position();
  if (!position) return std::unexpected(position.error());
  auto outer = window.outer_size();
  if (!outer) return std::unexpected(outer.error());
  report["fitsWorkArea"] = fits_work_area(*position, *outer, (*monitor)->work_area);
  return report;
}

std::string clean_notification_title(std::string_view title) {
  std::string out;
  std::size_t kept = 0;
  // Control characters are dropped and not counted; the loop stops once 100 characters are kept,
  // e.g. A, tab, B becomes AB.
  for (char32_t c : deskview::utf8_scalars(title)) {
    if (kept == kTitleLimit) break;
    if (is_control(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string clean_notification_body(std::string_view body) {
  std::string out;
  std::size_t taken = 0;
  // Every character counts toward the 240, controls included, and each control becomes a space;
  // e.g. A, newline, B becomes A, space, B.
  for (char32_t c : deskview::utf8_scalars(body)) {
    if (taken == kBodyLimit) break;
    append_utf8(out, is_control(c) ? U' ' : c);
    ++taken;
  }
  return out;
}

bool is_blank(std::string_view text) {
  for (char32_t c : deskview::utf8_scalars(text)) {
    // Uses ICU's White_Space property; an empty text has no characters and so counts as blank.
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

}  // namespace wemlo::desktop
