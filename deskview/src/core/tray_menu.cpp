/*
 * Builds menus, tray icons and notifications for an App, and sends each backend call through
 * app.run_on_main. TrayIconBuilder collects settings, and build asks the backend to create the
 * icon. After that it appends a TrayRecord to the shared tray list under trays_mutex. A TrayIcon
 * holds only its id and looks its record up again on each call. A notification fails unless the
 * app's shared state has notifications set.
 */
#include "app_shared.h"
#include "deskview/menu.h"
#include "deskview/notification.h"
#include "deskview/tray.h"
#include "texts.h"

namespace deskview {

// --- menus --------------------------------------------------------------------------------------

Result<MenuItem> make_menu_item(App&, std::string id, std::string text, bool enabled) {
  // Never fails and does not use the app.
  return MenuItem{std::move(id), std::move(text), enabled, {}};
}

Result<Menu> make_menu(App& app, const std::vector<MenuItem>& items) {
  return app.run_on_main([&]() -> Result<Menu> {
    Menu menu;
    for (const auto& item : items) menu.items.push_back(item);
    if (auto created = app.backend().create_menu(menu); !created) return std::unexpected(created.error());
    return menu;
  });
}

// --- tray icons ---------------------------------------------------------------------------------

TrayIconBuilder::TrayIconBuilder(std::string id) { settings_.id = std::move(id); }
TrayIconBuilder& TrayIconBuilder::icon(Image image) { settings_.icon = std::move(image); return *this; }
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) { settings_.tooltip = std::move(text); return *this; }
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) { settings_.menu = std::move(menu); return *this; }
TrayIconBuilder& TrayIconBuilder::menu_on_left_click(bool v) { settings_.menu_on_left_click = v; return *this; }
TrayIconBuilder& TrayIconBuilder::on_icon_event(TrayIconEventHandler h) { settings_.on_icon_event = std::move(h); return *this; }
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler h) { settings_.on_menu_event = std::move(h); return *this; }

Result<TrayIcon> TrayIconBuilder::build(App& app) {
  const auto& shared = detail::CoreAccess::shared(app);
  return app.run_on_main([&]() -> Result<TrayIcon> {
    // Tray ids are unique: a second build with the same id fails before the backend is asked.
    if (shared->find_tray(settings_.id)) return make_error(texts::tray_exists(settings_.id));
    if (auto created = shared->backend->create_tray(settings_); !created) return std::unexpected(created.error());
    // The record is added only after the backend succeeded, so a failed creation leaves the list
    // unchanged. It stores a copy of settings_, so the builder can be reused.
    auto record = std::make_shared<TrayRecord>();
    record->settings = settings_;
    std::lock_guard lock(shared->trays_mutex);
    shared->trays.push_back(std::move(record));
    return TrayIcon(settings_.id);
  });
}

Result<void> TrayIcon::set_menu(App& app, std::optional<Menu> menu) const {
  const auto& shared = detail::CoreAccess::shared(app);
  return app.run_on_main([&]() -> Result<void> {
    auto record = shared->find_tray(id_);
    if (!record) return make_error(texts::tray_missing(id_));
    // The backend changes first, and the stored menu is replaced under trays_mutex only if that
    // succeeded.
    if (auto set = shared->backend->set_tray_menu(id_, menu); !set) return set;
    std::lock_guard lock(shared->trays_mutex);
    record->settings.menu = std::move(menu);
    return {};
  });
}

// --- notifications ------------------------------------------------------------------------------

Notification::Notification(App& app) : app_(app) {}
Notification& Notification::title(std::string v) { title_ = std::move(v); return *this; }
Notification& Notification::body(std::string v) { body_ = std::move(v); return *this; }

Result<void> Notification::show() {
  // Checked before any hop to the main thread, so an unregistered app fails without touching the
  // backend.
  if (!detail::CoreAccess::shared(app_)->notifications) return make_error(std::string(texts::kNotificationsNotRegistered));
  return app_.run_on_main([&] { return app_.backend().show_notification(title_, body_); });
}

}  // namespace deskview
