#pragma once
// Tray icons as StatusNotifierItems: an object on the session bus that the desktop's
// StatusNotifierWatcher (org.kde.StatusNotifierWatcher) learns of and its tray shows.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "deskview/backend.h"
#include "deskview/tray.h"
#include "session_bus.h"

namespace deskview::desktop {

enum class SniWatcher { absent, without_host, with_host };

// Whether the session has a StatusNotifierWatcher and whether a tray (a host) has told it it is there.
SniWatcher sni_watcher(SessionBus& bus, std::chrono::milliseconds limit);

struct SniContext {
  EventSink* sink = nullptr;
  // Opens an icon's native menu at a screen point; empty where no display can show one.
  std::function<void(const std::string& tray_id, const Menu& menu, int x, int y)> open_menu;
};

// Exports the icon and registers it with the watcher; answers why not and leaves nothing behind
// then. The item lives as long as the bus connection: closing it takes the icon off the tray.
std::optional<std::string> add_sni_item(SessionBus& bus, const TraySettings& settings, SniContext context,
                                        std::chrono::milliseconds limit);

// Gives the icon `id` exported on `bus` the native menu `menu` from now on (none: no menu).
void set_sni_menu(SessionBus& bus, const std::string& id, std::optional<Menu> menu);

}  // namespace deskview::desktop
