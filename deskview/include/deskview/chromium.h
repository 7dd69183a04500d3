#pragma once
// The Chromium backend: Debian's Chromium started as a child process and driven over its DevTools
// pipe. Each program window is one browser window without browser UI; the page runs for real, the
// local app origin is answered from memory through request interception, and page calls reach the
// framework through a binding whose caller the engine identifies.
//
// A user's close of a window (the window manager's close, Alt+F4) is asked, not done: every top
// document carries an unload guard, so the engine prompts before it unloads one, and the backend
// answers a prompt that no navigation explains with the program's decision (EventSink::
// close_requested). Navigations, the page's and the program's, and the backend's own closing pass
// the guard unasked.
//
// Under a display, what the engine has no operation for is asked of the window manager on the
// browser's own X window (frames, hiding, always-on-top, taskbar entries, states, mouse drags,
// transparent outlines); the window's flags are read back from it. Tray icons and notifications go
// to the desktop itself (desktop_services.h).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deskview/backend.h"

namespace deskview {

inline constexpr const char* kDebianChromium = "/usr/lib/chromium/chromium";

struct ChromiumOptions {
  bool headless = false;  // headful needs $DISPLAY
  std::filesystem::path executable = kDebianChromium;
  // Profile of windows that name no data folder; none: a folder per program under the user's
  // cache folder ($XDG_CACHE_HOME or ~/.cache, then deskview/<program name>).
  std::optional<std::filesystem::path> default_data_directory;
  double device_scale_factor = 0;  // > 0: forced on the engine; otherwise 1
  // Screen the headless engine pretends to have (a headful one reports the X screen).
  PhysicalSize headless_screen{1920, 1080};
  std::vector<std::string> extra_arguments;
  // Time limit of every request the main thread waits for.
  std::chrono::milliseconds timeout{15000};
  // Where the engine's own standard error goes; none: discarded.
  std::optional<std::filesystem::path> engine_log;
};

struct ChromiumTray {
  TraySettings settings;
};

// Thread-safe handle a test or tool keeps after the backend was moved into the AppBuilder. Calls
// fail with an error once the backend is gone.
class ChromiumControl {
 public:
  explicit ChromiumControl(std::shared_ptr<struct ChromiumShared> shared);

  // Tray icons and menus as the program made them. The desktop shows the icons (its session
  // bus's tray or the X system tray); tray_event and menu_event play a click where no tray is.
  std::optional<ChromiumTray> tray(const std::string& id) const;
  std::vector<Menu> menus() const;
  void tray_event(const TrayIconEvent& event);
  void menu_event(const std::string& tray_id, const std::string& item_id);
  std::vector<std::pair<std::string, std::string>> notifications() const;  // title, body

  // Evaluates `expression` in the window's top document and answers its JSON value (promises are
  // awaited). Meant for tests and tools, never for program code.
  Result<nlohmann::json> evaluate(const std::string& label, const std::string& expression);
  // PNG of the window's page.
  Result<std::vector<std::uint8_t>> screenshot(const std::string& label);
  // Process id of the browser showing the window.
  Result<int> browser_pid(const std::string& label) const;
  // Page targets the window's browser currently holds (its own window included).
  Result<int> page_count(const std::string& label);

 private:
  std::shared_ptr<struct ChromiumShared> shared_;
};

std::unique_ptr<Backend> make_chromium_backend(ChromiumOptions options = {});
std::pair<std::unique_ptr<Backend>, ChromiumControl> make_chromium_backend_with_control(
    ChromiumOptions options = {});

}  // namespace deskview
