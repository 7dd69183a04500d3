// A StatusNotifierWatcher for tests: what a desktop's tray runs on its session bus, without the
// tray. Debian packages none that runs without a desktop. It keeps the registered items and
// forgets an item whose owner leaves the bus.
//   sni-test-watcher [--no-host]   (the session bus from the environment)
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> items;  // service names, or unique names when an item gave a path
bool host = true;

int on_register_item(sd_bus_message* m, void*, sd_bus_error*) {
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  // An item may name itself by its well-known name, or by an object path on its own connection.
  std::string name = service[0] == '/' ? std::string(sd_bus_message_get_sender(m)) + service : service;
  if (std::find(items.begin(), items.end(), name) == items.end()) items.push_back(name);
  sd_bus_emit_signal(sd_bus_message_get_bus(m), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                     "StatusNotifierItemRegistered", "s", name.c_str());
  std::printf("registered %s\n", name.c_str());
  std::fflush(stdout);
  return sd_bus_reply_method_return(m, "");
}

int on_register_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int get_items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& item : items)
    if (r >= 0) r = sd_bus_message_append(reply, "s", item.c_str());
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int get_host(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", host ? 1 : 0);
}

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int on_owner_changed(sd_bus_message* m, void*, sd_bus_error*) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (*new_owner) return 0;
  std::erase_if(items, [&](const std::string& item) {
    return item == name || (item.starts_with(name) && item[std::strlen(name)] == '/');
  });
  return 0;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", on_register_host, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", get_items, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_host, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--no-host") == 0) host = false;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 2;
  if (sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable,
                               nullptr) < 0)
    return 2;
  if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameOwnerChanged", on_owner_changed, nullptr) < 0)
    return 2;
  if (sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) < 0) return 3;
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;  // the bus went away
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}
