#pragma once
// The X display as a home for tray icons: icons docked in the XEmbed system tray (the manager
// selection _NET_SYSTEM_TRAY_S<screen>), their tooltips, and the native menu a tray icon opens
// (for icons shown through the session bus, too). One thread of its own owns the display
// connection; Xlib is never called from anywhere else.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <future>
#include <memory>
#include <string>

#include "deskview/backend.h"
#include "deskview/error.h"
#include "deskview/menu.h"
#include "deskview/tray.h"
#include "service_thread.h"

namespace deskview::desktop {

class XDesk {
 public:
  // Connects to $DISPLAY; answers why not when there is none.
  static Result<std::unique_ptr<XDesk>> open(EventSink& sink);
  ~XDesk();  // takes every icon out of the tray and closes the connection
  XDesk(const XDesk&) = delete;
  XDesk& operator=(const XDesk&) = delete;

  // Whether a system tray manager owns its selection on the default screen now.
  bool tray_available(std::chrono::milliseconds limit);
  // Docks the icon in the system tray now, or as soon as a tray announces itself.
  void add_icon(const TraySettings& settings);
  // The native menu of the icon `tray_id` from now on (none: no menu).
  void set_menu(const std::string& tray_id, std::optional<Menu> menu);
  // Opens the native menu of the icon `tray_id` with its top-left corner near (x, y), physical
  // screen pixels; a choice goes to the event sink as that icon's menu event.
  void open_menu(const std::string& tray_id, const Menu& menu, int x, int y);

  struct State;

 private:
  XDesk() = default;
  void post(std::function<void(State&)> task);
  void run(std::promise<std::string> opened);

  EventSink* sink_ = nullptr;
  std::unique_ptr<State> state_;
  ServiceThread service_;
};

}  // namespace deskview::desktop
