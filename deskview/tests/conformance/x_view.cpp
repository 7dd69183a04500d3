/*
 * Reads windows the way a pager would, through Xlib: XView forwards each call to Impl, which holds
 * one display connection opened at construction and closed at destruction. seen() checks that the
 * client can be described, climbs to its top-level ancestor, compares that ancestor's rectangle
 * with the client's, and reads the _NET_WM_STATE atoms and the icon. operator bool reports whether
 * the connection opened; the other methods hand display_ to Xlib unchecked.
 */
#include "x_view.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

namespace conformance {

struct XView::Impl {
  // XOpenDisplay(nullptr) connects to the display named by the DISPLAY environment variable; on
  // failure display_ stays null.
  Impl() : display_(XOpenDisplay(nullptr)) {}
  ~Impl() {
    if (display_) XCloseDisplay(display_);
  }

  std::optional<Seen> seen(::Window client) {
    XWindowAttributes a;
    // A zero status means the client can't be described, so no Seen is built.
    if (!XGetWindowAttributes(display_, client, &a)) return std::nullopt;
    ::Window frame = top_level(client);
    Seen s;
    XWindowAttributes f;
    XGetWindowAttributes(display_, frame, &f);
    // Both the top-level window and the client must be viewable.
    s.on_screen = f.map_state == IsViewable && a.map_state == IsViewable;
    s.outer = rect(frame);
    // Frame is inferred from size alone, e.g. an outer 810x630 around an 800x600 client; an
    // unreparented client is its own top level and reads as unframed.
    s.frame = s.outer.size != rect(client).size;
    auto states = atoms(client, "_NET_WM_STATE");
    s.above = has(states, "_NET_WM_STATE_ABOVE");
    // A window with no _NET_WM_STATE at all counts as in the taskbar.
    s.in_taskbar = !has(states, "_NET_WM_STATE_SKIP_TASKBAR");
    // The limit counts 32-bit items: a 32x32 icon is 2 + 1024 items and would be cut by the
    // default of 1024.
    s.icon = cardinals(client, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL, 1 << 20);
    return s;
  }
  unsigned long pid_of(::Window client) {
    auto v = cardinals(client, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL);
    // A missing _NET_WM_PID reads as 0.
    return v.empty() ? 0 : v[0];
  }

  ::Window top_level(::Window w) {
    // Each parent link is followed until the parent is the root, so the last window below the root
    // (the frame, under a reparenting manager) is returned.
    for (;;) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return w;
      if (children) XFree(children);
      if (parent == root || !parent) return w;
      w = parent;
    }
  }
  deskview::PhysicalRect rect(::Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(display_, w, &a);
    int x = 0, y = 0;
    ::Window child;
    // Translating (0,0) into root coordinates gives the absolute position; the attributes' x and y
    // are relative to the parent.
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {{x, y}, {static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height)}};
  }
  // Items past length are left unread, since the remaining byte count is ignored.
  std::vector<unsigned long> cardinals(::Window w, Atom property, Atom type, long length = 1024) {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display_, w, property, 0, length, False, type, &actual, &format, &n, &after, &data) == Success &&
        data) {
      // 32-bit items come as longs, sign-extended by Xlib: the server's 32 bits are what count.
      auto* v = reinterpret_cast<unsigned long*>(data);
      // E.g. an opaque pixel 0xff000000 read as 0xffffffffff000000 on a 64-bit long masks back to
      // 0xff000000.
      for (unsigned long i = 0; i < n; ++i) out.push_back(v[i] & 0xffffffffUL);
      XFree(data);
    }
    return out;
  }
  std::vector<unsigned long> atoms(::Window w, const char* property) {
    return cardinals(w, XInternAtom(display_, property, False), XA_ATOM);
  }
  bool has(const std::vector<unsigned long>& list, const char* name) {
    return std::find(list.begin(), list.end(), XInternAtom(display_, name, False)) != list.end();
  }
  Display* display_;
};


XView::XView() : impl_(std::make_unique<Impl>()) {}
XView::~XView() = default;
XView::operator bool() const { return impl_->display_ != nullptr; }
std::optional<Seen> XView::seen(unsigned long client) { return impl_->seen(client); }
unsigned long XView::pid_of(unsigned long client) { return impl_->pid_of(client); }

}  // namespace conformance
