#pragma once
// What a backend whose engine knows no desktop needs from the desktop itself: tray icons in the
// notification area (StatusNotifierItem over the session bus, or the XEmbed system tray, whichever
// the desktop offers) and message notifications (org.freedesktop.Notifications).
//
// Calls come from the main thread and wait for the desktop's answer at most the given limit; tray
// clicks and menu choices go to the event sink from the bus and display threads.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "deskview/backend.h"
#include "deskview/error.h"
#include "deskview/image.h"
#include "deskview/tray.h"

namespace deskview::desktop {

class SessionBus;
class XDesk;

// Where a tray icon went.
enum class TrayHome { session_bus, system_tray, waiting, none };

class DesktopServices {
 public:
  DesktopServices(EventSink& sink, std::chrono::milliseconds limit);
  ~DesktopServices();  // takes every icon off the desktop
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // The name and icon every notification carries; set once, before the first notification.
  void set_identity(std::string app_name, std::optional<Image> icon);
  Result<void> show_notification(const std::string& title, const std::string& body);

  // Puts the icon on the desktop: as a StatusNotifierItem when a tray reads them, else in the
  // XEmbed system tray; with neither, in whichever turns up (the system tray) or nowhere.
  TrayHome add_tray(const TraySettings& settings);
  // The icon's native menu from now on, wherever the icon went (none: no menu).
  void set_tray_menu(const std::string& id, const std::optional<Menu>& menu);

 private:
  SessionBus* bus();
  XDesk* desk();

  EventSink& sink_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::string app_name_;
  std::optional<Image> icon_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<XDesk> desk_;
  std::string bus_failure_;
};

}  // namespace deskview::desktop
