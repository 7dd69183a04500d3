#pragma once
// The Chromium backend with a handle that tests and tools keep to see and drive what the program
// made: its tray icons, menus and notifications, and its pages. Programs never include this.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deskview/chromium.h"

namespace deskview {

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
  // Makes the process of the window's top page crash, as a page that runs out of memory does.
  Result<void> crash_page(const std::string& label);
  // PNG of the window's page.
  Result<std::vector<std::uint8_t>> screenshot(const std::string& label);
  // Process id of the browser showing the window.
  Result<int> browser_pid(const std::string& label) const;
  // Page targets the window's browser currently holds (its own window included).
  Result<int> page_count(const std::string& label);
  // URLs of every target the window's browser currently holds, whatever their kind.
  Result<std::vector<std::string>> target_urls(const std::string& label);

 private:
  std::shared_ptr<struct ChromiumShared> shared_;
};

std::pair<std::unique_ptr<Backend>, ChromiumControl> make_chromium_backend_with_control(
    ChromiumOptions options = {});

}  // namespace deskview
