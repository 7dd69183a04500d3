/*
 * Exports tray icons as StatusNotifierItem objects on the session bus and registers each with the
 * StatusNotifierWatcher. add_sni_item has the SessionBus run register_item on its bus thread.
 * register_item builds a shared SniItem, claims a unique bus name, attaches kItemVtable with the
 * item as userdata and calls RegisterStatusNotifierItem. On success the SessionBus keeps the item
 * alive, and a weak reference goes into `items`. Property reads and the Activate, ContextMenu and
 * SecondaryActivate calls reach the item through the vtable callbacks and become tray events and
 * menu openings; set_sni_menu posts a task that finds items by id under items_mutex and replaces
 * their menu.
 */
#include "tray_sni.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop_texts.h"

namespace deskview::desktop {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";

// One exported icon; its address is the userdata of every vtable callback. The destructor drops
// the vtable slot before releasing the name, and `bus` is set only once the name was granted, so
// an item whose name request failed releases nothing.
struct SniItem {
  TraySettings settings;
  SniContext context;
  std::string name;
  std::vector<std::uint8_t> argb;  // the icon as the protocol carries it: A, R, G, B bytes per pixel
  sd_bus_slot* slot = nullptr;
  sd_bus* bus = nullptr;

  ~SniItem() {
    sd_bus_slot_unref(slot);
    if (bus) sd_bus_release_name(bus, name.c_str());
  }

  // The host makes one call per activation, so a whole press is built from it: a down event, then
  // an up event, with the same position and id.
  void click(TrayIconEvent::Button button, int x, int y) const {
    if (!context.sink) return;
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::click;
    event.button = button;
    event.position = {static_cast<double>(x), static_cast<double>(y)};
    event.id = settings.id;
    event.state = TrayIconEvent::ButtonState::down;
    context.sink->tray_event(event);
    event.state = TrayIconEvent::ButtonState::up;
    context.sink->tray_event(event);
  }

  // Does nothing when the icon has no menu or the context has no open_menu function.
  void menu_at(int x, int y) const {
    if (settings.menu && context.open_menu) context.open_menu(settings.id, *settings.menu, x, y);
  }
};

// The items exported so far, to find one again by its id; read and changed on bus threads.
std::mutex items_mutex;
// Weak references, so this list never keeps an item alive; expired entries are pruned each time an
// item is registered.
std::vector<std::weak_ptr<SniItem>> items;

SniItem& item_of(void* userdata) { return *static_cast<SniItem*>(userdata); }

int get_string(sd_bus_message* reply, const char* value) { return sd_bus_message_append(reply, "s", value); }

// One getter serves every property by switching on its name. IconName, OverlayIconName,
// AttentionIconName and AttentionMovieName match no branch and reach the final empty string.
int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  const SniItem& item = item_of(userdata);
  const std::string_view p(name);
  if (p == "Category") return get_string(reply, "ApplicationStatus");
  if (p == "Id") return get_string(reply, item.settings.id.c_str());
  if (p == "Title") return get_string(reply, item.settings.tooltip.c_str());
  if (p == "Status") return get_string(reply, "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (p == "ItemIsMenu") {
    // An icon whose left click opens its menu is all menu; hosts then ask for the menu only.
    const int all_menu = item.settings.menu && item.settings.menu_on_left_click;
    return sd_bus_message_append(reply, "b", all_menu);
  }
  // All three pixmap properties answer an array, but only IconPixmap gets an entry, and only when
  // there is an icon with converted bytes; the outer array is closed either way, and a negative r
  // from any step is passed back to sd-bus.
  if (p == "IconPixmap" || p == "AttentionIconPixmap" || p == "OverlayIconPixmap") {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r >= 0 && p == "IconPixmap" && item.settings.icon && !item.argb.empty()) {
      r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0)
        r = sd_bus_message_append(reply, "ii", static_cast<int>(item.settings.icon->width),
                                  static_cast<int>(item.settings.icon->height));
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', item.argb.data(), item.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  if (p == "ToolTip") {
    // (icon name, icon pixmaps, title, description): the tooltip text is the title.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", item.settings.tooltip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  return get_string(reply, "");  // the icon, attention and overlay names: the pixmap says it all
}

// Reads the (x, y) point the host sends, reports the click, then opens the menu when asked. A
// failed read returns the negative code, so sd-bus answers the call with an error.
int on_point_call(sd_bus_message* m, void* userdata, TrayIconEvent::Button button, bool menu) {
  int x = 0, y = 0;
  int r = sd_bus_message_read(m, "ii", &x, &y);
  if (r < 0) return r;
  const SniItem& item = item_of(userdata);
  item.click(button, x, y);
  if (menu) item.menu_at(x, y);
  return sd_bus_reply_method_return(m, "");
}

// Activate is a left click, and it opens the menu only for icons whose menu opens on left click.
int on_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const SniItem& item = item_of(userdata);
  return on_point_call(m, userdata, TrayIconEvent::Button::left, item.settings.menu_on_left_click);
}
// ContextMenu is a right click and always tries the menu; menu_at still skips icons without one.
int on_context_menu(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return on_point_call(m, userdata, TrayIconEvent::Button::right, true);
}
// SecondaryActivate is a middle click and never opens a menu.
int on_secondary_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return on_point_call(m, userdata, TrayIconEvent::Button::middle, false);
}
// Scroll is answered but produces no event.
int on_scroll(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", on_context_menu, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", on_secondary_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", on_scroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

std::optional<std::string> register_item(SessionBus& owner, sd_bus* bus, const TraySettings& settings, SniContext context,
                                         std::chrono::milliseconds limit) {
  if (!bus) return std::string(texts::kSessionBusLost);
  // Shared by every call, so names stay distinct within the process: process 4321's first item is
  // org.kde.StatusNotifierItem-4321-1.
  static std::atomic<unsigned> counter{0};
  auto item = std::make_shared<SniItem>();
  item->settings = settings;
  item->context = std::move(context);
  item->name = std::string(kItemInterface) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // The protocol wants A, R, G, B per pixel: RGBA bytes (10, 20, 30, 255) become (255, 10, 20,
  // 30). A trailing partial pixel is skipped and stays zero from the resize.
  if (settings.icon) {
    const auto& rgba = settings.icon->rgba;
    item->argb.resize(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      item->argb[i] = rgba[i + 3];
      item->argb[i + 1] = rgba[i];
      item->argb[i + 2] = rgba[i + 1];
      item->argb[i + 3] = rgba[i + 2];
    }
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* call = nullptr;
  int r = sd_bus_request_name(bus, item->name.c_str(), 0);
  if (r >= 0) {
    // Set only after the name is granted, so the destructor releases only a name this item owns.
    item->bus = bus;
    r = sd_bus_add_object_vtable(bus, &item->slot, kItemPath, kItemInterface, kItemVtable, item.get());
  }
  if (r >= 0) r = sd_bus_message_new_method_call(bus, &call, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem");
  if (r >= 0) r = sd_bus_message_append(call, "s", item->name.c_str());
  // sd-bus takes microseconds: a 250 ms limit becomes 250000.
  if (r >= 0) r = sd_bus_call(bus, call, std::uint64_t(limit.count()) * 1000u, &error, nullptr);
  std::optional<std::string> failure;
  // The item is then dropped on return, and its destructor removes the vtable and releases the
  // name.
  if (r < 0) failure = bus_error_text(&error, r);
  else {
    // The bus owner holds the strong reference that keeps the item, and its vtable, alive.
    owner.keep(item);
    std::lock_guard lock(items_mutex);
    std::erase_if(items, [](const std::weak_ptr<SniItem>& i) { return i.expired(); });
    items.push_back(item);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  return failure;
}

}  // namespace

// Reads the watcher's IsStatusNotifierHostRegistered through Properties.Get. Any failure (no
// watcher, timeout, a reply that is not a boolean variant) counts as absent. The outer wait is
// twice the call's limit so the call can time out on its own first.
SniWatcher sni_watcher(SessionBus& bus, std::chrono::milliseconds limit) {
  auto answer = bus.ask<SniWatcher>(
      [limit](sd_bus* b) {
        if (!b) return SniWatcher::absent;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_call(b, &call, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
        if (r >= 0) r = sd_bus_message_append(call, "ss", kWatcher, "IsStatusNotifierHostRegistered");
        if (r >= 0) r = sd_bus_call(b, call, std::uint64_t(limit.count()) * 1000u, &error, &reply);
        int host = 0;
        // The property comes as a variant holding a boolean.
        if (r >= 0) r = sd_bus_message_read(reply, "v", "b", &host);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        if (r < 0) return SniWatcher::absent;
        return host ? SniWatcher::with_host : SniWatcher::without_host;
      },
      limit * 2);
  return answer.value_or(SniWatcher::absent);
}

// Returns without waiting. Every live item with this id gets the menu, and an unknown id changes
// nothing.
void set_sni_menu(SessionBus& bus, const std::string& id, std::optional<Menu> menu) {
  // On the bus thread, where the item's calls read its menu.
  bus.post([id, menu = std::move(menu)](sd_bus*) {
    std::lock_guard lock(items_mutex);
    for (const auto& weak : items)
      if (auto item = weak.lock(); item && item->settings.id == id) item->settings.menu = menu;
  });
}

// The bus thread gets twice the watcher call's limit to answer; when it does not, the result is
// kNoAnswer rather than success.
std::optional<std::string> add_sni_item(SessionBus& bus, const TraySettings& settings, SniContext context,
                                        std::chrono::milliseconds limit) {
  auto answer = bus.ask<std::optional<std::string>>(
      [&bus, settings, context = std::move(context), limit](sd_bus* b) {
        return register_item(bus, b, settings, context, limit);
      },
      limit * 2);
  if (!answer) return std::string(texts::kNoAnswer);
  return *answer;
}

}  // namespace deskview::desktop
