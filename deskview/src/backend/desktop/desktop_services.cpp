/*
 * Gathers the desktop's two connections behind one mutex: a session bus that is opened on first
 * use and reopened once it reports broken, and an X display that is opened on first use only when
 * DISPLAY is set. Notifications go only over the bus. Tray icons are placed in this order: a
 * StatusNotifierItem when a watcher with a host exists, then the XEmbed tray, then a watcher
 * without a host, then an X icon that waits for a tray to appear. Menus set later go to every
 * connection already open, so an icon gets its menu wherever it landed.
 */
#include "desktop_services.h"

#include <cstdlib>

#include "desktop_texts.h"
#include "notifications.h"
#include "session_bus.h"
#include "tray_sni.h"
#include "x_desk.h"

namespace deskview::desktop {

DesktopServices::DesktopServices(EventSink& sink, std::chrono::milliseconds limit) : sink_(sink), limit_(limit) {}

DesktopServices::~DesktopServices() {
  // The bus first: its items may still ask the display for a menu.
  bus_.reset();
  desk_.reset();
}

void DesktopServices::set_identity(std::string app_name, std::optional<Image> icon) {
  std::lock_guard lock(mutex_);
  app_name_ = std::move(app_name);
  icon_ = std::move(icon);
}

// The session bus, connected on first use and again after it was lost; null when there is none.
SessionBus* DesktopServices::bus() {
  if (bus_ && !bus_->broken()) return bus_.get();
  // A broken bus is dropped and a fresh one is opened on this same call; bus_failure_ keeps the
  // last open error so that the notification text can name it.
  bus_.reset();
  auto opened = SessionBus::open();
  if (!opened) {
    bus_failure_ = opened.error().message;
    return nullptr;
  }
  bus_ = std::move(*opened);
  return bus_.get();
}

XDesk* DesktopServices::desk() {
  if (desk_) return desk_.get();
  const char* display = std::getenv("DISPLAY");
  // An unset or empty DISPLAY means no open is tried. A failed open also leaves desk_ null, so the
  // next call tries again.
  if (!display || !*display) return nullptr;
  if (auto opened = XDesk::open(sink_)) desk_ = std::move(*opened);
  return desk_.get();
}

Result<void> DesktopServices::show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  SessionBus* session = bus();
  if (!session) return make_error(texts::notification_failed(bus_failure_));
  if (auto failure = send_notification(*session, NotifierIdentity{app_name_, icon_}, title, body, limit_))
    return make_error(std::move(*failure));
  return {};
}

TrayHome DesktopServices::add_tray(const TraySettings& settings) {
  std::lock_guard lock(mutex_);
  SessionBus* session = bus();
  XDesk* x = desk();
  // open_menu is filled only when a display exists, so bus items on a desktop without X get an
  // empty opener.
  SniContext context{&sink_, {}};
  if (x)
    context.open_menu = [x](const std::string& id, const Menu& menu, int mx, int my) { x->open_menu(id, menu, mx, my); };
  const SniWatcher watcher = session ? sni_watcher(*session, limit_) : SniWatcher::absent;
  // A false result from add_sni_item ends here as session_bus; otherwise the X paths below are
  // tried.
  if (watcher == SniWatcher::with_host && !add_sni_item(*session, settings, context, limit_)) return TrayHome::session_bus;
  if (x && x->tray_available(limit_)) {
    x->add_icon(settings);
    return TrayHome::system_tray;
  }
  if (watcher == SniWatcher::without_host && !add_sni_item(*session, settings, context, limit_))
    return TrayHome::session_bus;
  if (x) {
    x->add_icon(settings);  // docks when a system tray starts
    return TrayHome::waiting;
  }
  return TrayHome::none;
}

void DesktopServices::set_tray_menu(const std::string& id, const std::optional<Menu>& menu) {
  std::lock_guard lock(mutex_);
  if (bus_) set_sni_menu(*bus_, id, menu);
  if (desk_) desk_->set_menu(id, menu);
}

}  // namespace deskview::desktop
