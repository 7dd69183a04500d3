/*
 * Reads window properties and sends client messages over an Xlib connection. Each reader copies
 * the property out of Xlib's buffer and frees the buffer before returning, so callers own plain
 * containers.
 */
#include "x_properties.h"

#include <X11/Xatom.h>

namespace deskview::desktop {

std::vector<unsigned long> read_cardinals(Display* display, ::Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // The length argument counts 32-bit units, so this asks for up to 65536 items; anything beyond
  // that is left unread.
  if (XGetWindowProperty(display, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data) {
    // Xlib hands format-32 data back as an array of C longs, whatever the long's width, which is
    // why the cast is to unsigned long.
    if (format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    XFree(data);
  }
  return out;
}

std::optional<std::string> read_text(Display* display, ::Window w, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, w, property, 0, 4096, False, AnyPropertyType, &actual, &format, &count, &after,
                         &data) != Success ||
      !data)
    return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), count);
  XFree(data);
  return out;
}

void send_client_message(Display* display, ::Window destination, ::Window w, Atom type,
                         const std::array<long, 5>& data, long event_mask) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  // All five longs are copied, so unused slots travel as whatever the caller put there, usually
  // zero.
  for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(display, destination, False, event_mask, &e);
  XFlush(display);
}

}  // namespace deskview::desktop
