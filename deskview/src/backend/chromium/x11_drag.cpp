// A window moved or resized with the mouse from the press the page has just received: the drag
// follows the pointer on a thread of its own until the button goes up. A window under a modal
// dialog gets a cover that takes the pointer's events, and no such drag, until the dialog is gone.
#include <X11/extensions/XInput2.h>

#include "x11_connection.h"

namespace deskview::chromium {

namespace {

// Where a drag that started at `start` (frame and client rectangles) puts the window when the
// pointer has moved by (dx, dy): the frame's corner and the client's size.
struct DragGeometry {
  PhysicalPosition frame;
  PhysicalSize client;
};

DragGeometry drag_geometry(const PhysicalRect& frame, const PhysicalRect& client, std::optional<ResizeDirection> d,
                           int dx, int dy, PhysicalSize min) {
  int x = frame.position.x, y = frame.position.y;
  int w = static_cast<int>(client.size.width), h = static_cast<int>(client.size.height);
  if (!d) return {{x + dx, y + dy}, client.size};
  bool east = *d == ResizeDirection::East || *d == ResizeDirection::NorthEast || *d == ResizeDirection::SouthEast;
  bool west = *d == ResizeDirection::West || *d == ResizeDirection::NorthWest || *d == ResizeDirection::SouthWest;
  bool south = *d == ResizeDirection::South || *d == ResizeDirection::SouthEast || *d == ResizeDirection::SouthWest;
  bool north = *d == ResizeDirection::North || *d == ResizeDirection::NorthEast || *d == ResizeDirection::NorthWest;
  int min_w = std::max<int>(1, static_cast<int>(min.width)), min_h = std::max<int>(1, static_cast<int>(min.height));
  int nw = w, nh = h;
  if (east) nw = std::max(min_w, w + dx);
  if (west) nw = std::max(min_w, w - dx);
  if (south) nh = std::max(min_h, h + dy);
  if (north) nh = std::max(min_h, h - dy);
  // The edge opposite the one dragged stays where it was.
  if (west) x += w - nw;
  if (north) y += h - nh;
  return {{x, y}, {static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)}};
}

}  // namespace

Result<void> X11Windows::begin_modal(XWindowId owner) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(owner)) return make_error("the owner window is gone");
  if (x.modal_covers.contains(owner)) return {};
  // An input-only child over the whole window (and more, should it grow): the pointer's events
  // go to the deepest window under it that asks for them, which this one does, for nobody.
  XSetWindowAttributes attributes{};
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  attributes.do_not_propagate_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  const ::Window cover = XCreateWindow(x.display, owner, 0, 0, 16384, 16384, 0, 0, InputOnly, CopyFromParent,
                                       CWEventMask | CWDontPropagate, &attributes);
  XMapRaised(x.display, cover);
  XSync(x.display, False);
  x.modal_covers[owner] = cover;
  return {};
}

void X11Windows::end_modal(XWindowId owner) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  auto it = x.modal_covers.find(owner);
  if (it == x.modal_covers.end()) return;
  if (x.alive(owner)) XDestroyWindow(x.display, it->second);
  XSync(x.display, False);
  x.modal_covers.erase(it);
}

Result<void> X11Windows::begin_move_resize(XWindowId w, std::optional<ResizeDirection> direction) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  // A window under a modal dialog is not moved or resized by the user until the dialog is gone.
  if (x.modal_covers.contains(w)) return {};
  ::Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(x.display, x.root, &root_return, &child, &root_x, &root_y, &wx, &wy, &mask);
  unsigned held = mask & (Button1Mask | Button2Mask | Button3Mask);
  // The press has already ended: there is nothing to follow.
  if (!held) return {};
  {
    // Measured from the press, not from where the pointer has got to by the time the page's
    // request arrives.
    std::lock_guard shapes_lock(x.shapes_mutex);
    if (x.press) {
      root_x = x.press->x;
      root_y = x.press->y;
    }
  }
  if (x.dragging) return {};
  if (x.drag.joinable()) x.drag.join();
  auto frame = x.rect(x.frame_of(w));
  auto client = x.rect(w);
  if (!frame || !client) return make_error("the window is gone");
  PhysicalSize min{1, 1};
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(x.display, w, &hints, &supplied) && (hints.flags & PMinSize))
    min = {static_cast<std::uint32_t>(std::max(1, hints.min_width)), static_cast<std::uint32_t>(std::max(1, hints.min_height))};
  // The browser holds the pointer from the page's press (its implicit grab), so the window
  // manager cannot take it for a move of its own (_NET_WM_MOVERESIZE needs the pointer free).
  // The window follows the pointer instead, through ordinary configure requests that the window
  // manager carries out, until the button that started it goes up.
  x.dragging = true;
  x.stop_drag = false;
  x.drag = std::thread([impl = impl_.get(), w, direction, start_frame = *frame, start_client = *client, root_x, root_y,
                        held, min] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      impl->dragging = false;
      return;
    }
    // A display gone away ends the drag: the pointer can no longer be read.
    desktop::on_display_lost(d, {});
    ::Window root = DefaultRootWindow(d);
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
      // Raw events reach every client whoever holds the pointer: each one wakes the loop.
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XISetMask(bits, XI_RawButtonRelease);
      XIEventMask m{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(d, root, &m, 1);
    }
    XFlush(d);
    PhysicalPosition last{start_frame.position};
    PhysicalSize last_size = start_client.size;
    while (!impl->stop_drag) {
      ::Window r = 0, c = 0;
      int px = 0, py = 0, cx = 0, cy = 0;
      unsigned now = 0;
      if (!XQueryPointer(d, root, &r, &c, &px, &py, &cx, &cy, &now) || !(now & held)) break;
      auto g = drag_geometry(start_frame, start_client, direction, px - root_x, py - root_y, min);
      if (g.frame != last || g.client != last_size) {
        if (g.client != last_size)
          XMoveResizeWindow(d, w, g.frame.x, g.frame.y, g.client.width, g.client.height);
        else
          XMoveWindow(d, w, g.frame.x, g.frame.y);
        XFlush(d);
        last = g.frame;
        last_size = g.client;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == GenericEvent) XFreeEventData(d, &e.xcookie);
      }
    }
    desktop::forget_display(d);
    XCloseDisplay(d);
    impl->dragging = false;
  });
  return {};
}

}  // namespace deskview::chromium
