#pragma once
// A lost connection to the X server (the display went away) ends no program here, as Xlib's own
// handling would (it ends the process at once, whatever the program was doing): each connection
// names what its loss means to its owner, and the connection is then left dead, every later call
// on it failing, while the program takes its own way out.
#include <X11/Xlib.h>

#include <functional>

namespace deskview::desktop {

// Registers `lost` for `display`: it runs once, on the thread that met the loss, and must not
// use the display. Empty: the loss means nothing more to the owner than its calls failing.
void on_display_lost(Display* display, std::function<void()> lost);
// Runs what was registered for `display` (once), for a loss its owner noticed first (its
// connection hung up under a wait).
void display_lost(Display* display);
// Forgets `display` before it is closed.
void forget_display(Display* display);

}  // namespace deskview::desktop
