#pragma once
// The page commands of wemlo-desktop: window_control, notify_message and tray_action, with their
// sender checks, and the window-state report.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <deskview/app.h>
#include <deskview/error.h>
#include <deskview/invoke.h>
#include <deskview/window.h>

namespace wemlo::desktop {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kTrayIconId = "wemlo";

// The moment the program started, for the report's uptime. Never changes once registered.
struct StartupClock {
  std::chrono::steady_clock::time_point started;
};

// A page command's outcome: a JSON value, or the text the page's call is rejected with.
using CommandResult = deskview::Result<nlohmann::json>;

// The program's one invoke handler: true when it took (and answered) the command.
bool handle_own_command(deskview::InvokeRequest& request);

// Unminimizes, shows and focuses the main window; nothing to do when there is none.
deskview::Result<void> show_main_window(deskview::App& app);
bool is_window_visible(const std::optional<deskview::Window>& window);
std::optional<deskview::TrayIcon> find_app_tray_icon(const deskview::App& app);
// The text after "resize:".
std::string_view strip_resize_prefix(std::string_view action);
std::optional<deskview::ResizeDirection> parse_resize_direction(std::string_view name);

// The window's outer rectangle lies inside the work area (sums in 64 bits).
bool fits_work_area(deskview::PhysicalPosition position, deskview::PhysicalSize outer,
                    const deskview::PhysicalRect& work_area);
// Whole milliseconds between two steady-clock readings, rounded down.
std::uint64_t uptime_ms(std::chrono::steady_clock::time_point started,
                        std::chrono::steady_clock::time_point now);
// The report of the window: sorted keys, null for a size that is not finite, fitsWorkArea only
// with a current monitor.
CommandResult read_window_state(deskview::Window& window);

// Notification texts as shown: control characters dropped from the title (then at most 100
// characters) and replaced by spaces in the body (at most 240 characters, counted first).
std::string clean_notification_title(std::string_view title);
std::string clean_notification_body(std::string_view body);
// Nothing but Unicode white space (or empty).
bool is_blank(std::string_view text);

}  // namespace wemlo::desktop
