#pragma once
// Shared by the Chromium tests: the engine choice (headful under a display, else headless), a
// window manager for the window-state checks, and screenshots into test-output/chromium/.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "deskview/chromium.h"
#include "patience.h"

extern char** environ;

namespace chromium_test {

inline bool have_chromium() { return std::filesystem::exists(deskview::detail::kDebianChromium); }
inline bool have_display() { return std::getenv("DISPLAY") != nullptr; }

inline deskview::ChromiumOptions engine_options(const std::string& name) {
  deskview::ChromiumOptions options;
  options.headless = !have_display();
  options.timeout = test_support::patience(std::chrono::milliseconds(20000));
  auto root = std::filesystem::path(WEMLO_BINARY_DIR) / "test-output" / "chromium";
  std::filesystem::create_directories(root);
  options.default_data_directory = root / ("profile-" + name);
  std::filesystem::remove_all(*options.default_data_directory);
  options.engine_log = root / (name + ".engine.log");
  return options;
}

inline bool wait_until(const std::function<bool()>& ok, int ms = 15000) {
  return test_support::wait_until(ok, std::chrono::milliseconds(ms));
}

inline std::filesystem::path save_png(const std::string& name, const std::vector<std::uint8_t>& png) {
  auto path = std::filesystem::path(WEMLO_BINARY_DIR) / "test-output" / "chromium" / (name + ".png");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return path;
}

inline bool window_manager_running() {
  return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
}

using test_support::shell_output;

// The visible X window of browser process `pid` whose title is `title` (a window with browser UI
// adds " - Chromium"), or empty.
inline std::string x_window(int pid, const std::string& title) {
  std::string ids = shell_output("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
  std::size_t pos = 0;
  while (pos < ids.size()) {
    std::size_t end = ids.find('\n', pos);
    if (end == std::string::npos) end = ids.size();
    std::string id = ids.substr(pos, end - pos);
    pos = end + 1;
    std::string name = shell_output("xdotool getwindowname " + id + " 2>/dev/null");
    if (name == title || name == title + " - Chromium") return id;
  }
  return {};
}

// What a user's Alt+F4 does: the window manager's close of the focused window (which asks the
// application to close it, as the title bar's close button does).
inline bool close_through_window_manager(const std::string& x_window_id) {
  std::string id = x_window_id;
  return std::system(("xdotool windowactivate --sync " + id + " >/dev/null 2>&1 && xdotool key --clearmodifiers alt+F4").c_str()) == 0;
}

// Starts openbox on the display when no window manager runs; ends it on destruction.
class WindowManager {
 public:
  WindowManager() {
    if (!have_display() || window_manager_running()) return;
    if (std::system("command -v openbox >/dev/null 2>&1") != 0) return;
    char arg0[] = "openbox";
    char* argv[] = {arg0, nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    wait_until(window_manager_running, 5000);
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // one a test stopped ends too
    waitpid(pid_, nullptr, 0);
  }
  bool available() const { return have_display() && window_manager_running(); }
  // The window manager this started, if any.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace chromium_test
