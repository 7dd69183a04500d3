#pragma once
// Reading a window's properties and sending client messages over an X connection: shared by the
// tray's icons and the Chromium backend's window management.
#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace deskview::desktop {

// The 32-bit items of `property` of type `type` (cardinals, atoms, windows, visual ids); none when
// the window lacks it or holds it in another form.
std::vector<unsigned long> read_cardinals(Display* display, ::Window w, Atom property, Atom type);

// The bytes of `property`, whatever its type (a name, a text list).
std::optional<std::string> read_text(Display* display, ::Window w, Atom property);

// Sends a 32-bit client message of `type` about `w` to `destination` with `event_mask`, and
// flushes it out.
void send_client_message(Display* display, ::Window destination, ::Window w, Atom type,
                         const std::array<long, 5>& data, long event_mask);

}  // namespace deskview::desktop
