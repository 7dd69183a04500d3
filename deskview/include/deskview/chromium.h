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

#include "deskview/backend.h"
#include "deskview/detail/chromium_install.h"

namespace deskview {

struct ChromiumOptions {
  bool headless = false;  // headful needs $DISPLAY
  std::filesystem::path executable = detail::kDebianChromium;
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

std::unique_ptr<Backend> make_chromium_backend(ChromiumOptions options = {});

}  // namespace deskview
