/*
 * Builds and sends an org.freedesktop.Notifications Notify call. send_notification runs the whole
 * exchange as one task on the bus thread. That task makes two calls, each bounded by limit:
 * GetCapabilities, to learn whether bodies are read as markup, then Notify itself. Each sd-bus
 * step runs only while the one before it succeeded, so the first negative result carries through
 * to the failure text.
 */
#include "notifications.h"

#include <algorithm>
#include <vector>

#include "desktop_texts.h"

namespace deskview::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The icon as the "image-data" hint: (width, height, rowstride, has alpha, bits per sample,
// channels, RGBA bytes).
int append_image_hint(sd_bus_message* m, const Image& icon) {
  // Opens three nested containers: dict entry, variant, then struct. The three closes at the end
  // match them in reverse. Rowstride is width*4 for four 8-bit channels with alpha; for example, a
  // 16-pixel-wide icon gives 64, which assumes rgba holds height rows of 64 bytes.
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "image-data");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(iiibiiay)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiibiiay");
  if (r >= 0)
    r = sd_bus_message_append(m, "iiibii", static_cast<int>(icon.width), static_cast<int>(icon.height),
                              static_cast<int>(icon.width * 4), 1, 8, 4);
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', icon.rgba.data(), icon.rgba.size());
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Whether the service reads markup in bodies; asked once per connection.
bool reads_body_markup(sd_bus* bus, std::chrono::milliseconds limit) {
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool markup = false;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kInterface, "GetCapabilities");
  // sd_bus_call takes microseconds, so a 500 ms limit becomes 500000.
  if (r >= 0) r = sd_bus_call(bus, m, std::uint64_t(limit.count()) * 1000u, &error, &reply);
  if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
    const char* capability = nullptr;
    // Reads every capability until the array ends. markup stays false on any failure, so a service
    // that does not answer gets the body unescaped.
    while (sd_bus_message_read(reply, "s", &capability) > 0)
      if (std::string_view(capability) == "body-markup") markup = true;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return markup;
}

std::optional<std::string> notify_on_bus(sd_bus* bus, const NotifierIdentity& identity, const std::string& title,
                                         const std::string& body, std::chrono::milliseconds limit) {
  // SessionBus::post passes a null connection once it has broken.
  if (!bus) return std::string(texts::kSessionBusLost);
  // What a user typed stays what they read: a service that reads markup gets it escaped.
  const std::string shown_body = reads_body_markup(bus, limit) ? escape_body_markup(body) : body;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kInterface, "Notify");
  if (r >= 0)
    r = sd_bus_message_append(m, "susssas", identity.app_name.c_str(), 0u, "", title.c_str(), shown_body.c_str(), 0);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  // The hints dict is always sent, but it holds image-data only when an icon with a positive width
  // was set.
  if (r >= 0 && identity.icon && identity.icon->width > 0) r = append_image_hint(m, *identity.icon);
  if (r >= 0) r = sd_bus_message_close_container(m);
  // An expire timeout of -1 leaves the expiry to the server.
  if (r >= 0) r = sd_bus_message_append(m, "i", -1);
  if (r >= 0) r = sd_bus_call(bus, m, std::uint64_t(limit.count()) * 1000u, &error, &reply);
  std::optional<std::string> failure;
  if (r < 0) failure = texts::notification_failed(bus_error_text(&error, r));
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return failure;
}

}  // namespace

// Example: "a<b & c" becomes "a&lt;b &amp; c". Quotes pass through unchanged.
std::string escape_body_markup(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> send_notification(SessionBus& bus, const NotifierIdentity& identity, const std::string& title,
                                             const std::string& body, std::chrono::milliseconds limit) {
  auto answer = bus.ask<std::optional<std::string>>(
      [identity, title, body, limit](sd_bus* b) { return notify_on_bus(b, identity, title, body, limit); },
      limit * 2 + std::chrono::seconds(1));
  // No answer within the wait means the task is still queued or running; its result is set into a
  // future nobody reads.
  if (!answer) return texts::notification_failed(std::string(texts::kNoAnswer));
  return *answer;
}

}  // namespace deskview::desktop
