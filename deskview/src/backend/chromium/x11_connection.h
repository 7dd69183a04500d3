#pragma once
// The X connection behind X11Windows and what its parts share: the display, its atoms, the
// window's properties and geometry as the window manager keeps them, and waiting for a change to
// show. One lock (`mutex`) for the operations on the connection; the shape keeper and the drag
// run on threads of their own with connections of their own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_windows.h"
#include "x_display_loss.h"
#include "x_properties.h"

namespace deskview::chromium {

// _NET_WM_STATE actions and the source of a request (EWMH).
inline constexpr long kStateRemove = 0, kStateAdd = 1;
inline constexpr long kSourcePager = 2;

// Motif hints: flags, functions, decorations, input mode, status.
inline constexpr unsigned long kMotifDecorationsFlag = 1UL << 1;

struct X11Windows::Impl {
  Display* display = nullptr;
  ::Window root = 0;
  std::chrono::milliseconds limit{5000};
  std::mutex mutex;
  std::map<std::string, Atom> atoms;

  // The outline each shaped window is to keep, and the thread that keeps it: the browser sets its
  // window's shape anew (to none) whenever it handles a change of the window's bounds.
  std::mutex shapes_mutex;
  std::map<::Window, std::vector<XRectangle>> shapes;
  std::vector<::Window> watch_shapes;
  // The icon each window is to keep: the browser puts its page's favicon (or its own globe) in
  // the window's _NET_WM_ICON whenever a page loads. Kept by the same thread, under the same lock.
  std::map<::Window, std::vector<unsigned long>> icons;
  std::vector<::Window> watch_icons;
  std::optional<PhysicalPosition> press;  // where the pointer was at the last button press
  // Owners with a modal dialog up, each with the input-only window laid over it that takes the
  // pointer's events in its place (under `mutex`).
  std::map<::Window, ::Window> modal_covers;
  std::thread keeper;
  std::atomic<bool> stop_keeper{false};
  // What the owner is told when the display goes away (once, whichever connection meets it).
  std::function<void()> lost;
  std::once_flag lost_told;
  void tell_lost() {
    std::call_once(lost_told, [this] {
      if (lost) std::thread(lost).detach();
    });
  }

  // The mouse drag under way, if any (one at a time; see begin_move_resize).
  std::thread drag;
  std::atomic<bool> dragging{false};
  std::atomic<bool> stop_drag{false};

  ~Impl() {
    stop_drag = true;
    stop_keeper = true;
    if (drag.joinable()) drag.join();
    if (keeper.joinable()) keeper.join();
    if (display) {
      desktop::forget_display(display);
      XCloseDisplay(display);
    }
  }

  Atom atom(const char* name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    Atom a = XInternAtom(display, name, False);
    atoms.emplace(name, a);
    return a;
  }

  std::vector<unsigned long> cardinals(::Window w, Atom property, Atom type) {
    return desktop::read_cardinals(display, w, property, type);
  }

  std::optional<std::string> text(::Window w, Atom property) { return desktop::read_text(display, w, property); }

  std::optional<long> wm_state(::Window w) {
    auto v = cardinals(w, atom("WM_STATE"), atom("WM_STATE"));
    if (v.empty()) return std::nullopt;
    return static_cast<long>(v[0]);
  }

  bool has_state(::Window w, const char* name) {
    auto v = cardinals(w, atom("_NET_WM_STATE"), XA_ATOM);
    return std::find(v.begin(), v.end(), atom(name)) != v.end();
  }

  bool alive(::Window w) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, w, &attributes) != 0;
  }

  void client_message(::Window w, Atom type, long a0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0) {
    desktop::send_client_message(display, root, w, type, {a0, a1, a2, a3, a4},
                                 SubstructureRedirectMask | SubstructureNotifyMask);
  }

  bool window_manager() {
    auto check = cardinals(root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
    return !check.empty() && check[0] != 0;
  }

  // Waits until `done` holds, reading the window's events meanwhile (the caller selected the
  // masks that tell of the change); false when the time limit passes first, or as soon as `gone`
  // holds: what was waited for can no longer come.
  bool wait(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> within = std::nullopt,
            const std::function<bool()>& gone = {}) {
    auto deadline = std::chrono::steady_clock::now() + within.value_or(limit);
    XSync(display, False);
    while (!done()) {
      while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
      }
      if (done()) return true;
      if (gone && gone()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      XSync(display, False);
    }
    return true;
  }

  // A wait for a change of window `w`, which a destroyed window (its program ended) never makes.
  bool wait_on(::Window w, const std::function<bool()>& done, std::optional<std::chrono::milliseconds> within = std::nullopt) {
    return wait(done, within, [&] { return !alive(w); });
  }

  void watch(::Window w) { XSelectInput(display, w, PropertyChangeMask | StructureNotifyMask); }

  // The window manager is done placing the window: its frame is the window plus the frame's
  // borders, not some size in the middle of an animation (openbox draws minimising and restoring
  // with the frame itself).
  bool settled(::Window w) {
    auto frame = rect(frame_of(w));
    auto client = rect(w);
    if (!frame || !client) return false;
    auto extents = cardinals(w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    unsigned long l = 0, r = 0, t = 0, b = 0;
    if (extents.size() >= 4) {
      l = extents[0];
      r = extents[1];
      t = extents[2];
      b = extents[3];
    }
    return frame->size.width == client->size.width + l + r && frame->size.height == client->size.height + t + b;
  }

  bool frame_viewable(::Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(display, frame_of(w), &a) && a.map_state == IsViewable;
  }

  // The window's top-level ancestor: the window manager's frame, or the window itself.
  ::Window frame_of(::Window w) {
    ::Window current = w;
    for (int depth = 0; depth < 16; ++depth) {
      ::Window root_return = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, current, &root_return, &parent, &children, &count)) return w;
      if (children) XFree(children);
      if (parent == root || parent == 0) return current;
      current = parent;
    }
    return current;
  }

  std::optional<PhysicalRect> rect(::Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
    return PhysicalRect{{x - a.border_width, y - a.border_width},
                        {static_cast<std::uint32_t>(a.width + 2 * a.border_width),
                         static_cast<std::uint32_t>(a.height + 2 * a.border_width)}};
  }

  void change_state(::Window w, bool add, const char* first, const char* second = nullptr) {
    client_message(w, atom("_NET_WM_STATE"), add ? kStateAdd : kStateRemove, static_cast<long>(atom(first)),
                   second ? static_cast<long>(atom(second)) : 0, kSourcePager);
  }

  std::vector<::Window> app_windows(unsigned long pid) {
    std::vector<::Window> all, out;
    find_pid_windows(root, pid, 0, all);
    Atom protocols = atom("WM_PROTOCOLS"), close = atom("WM_DELETE_WINDOW");
    for (::Window w : all) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, w, &a) || a.override_redirect || a.c_class != InputOutput) continue;
      auto p = cardinals(w, protocols, XA_ATOM);
      if (std::find(p.begin(), p.end(), close) != p.end()) out.push_back(w);
    }
    return out;
  }

  void find_pid_windows(::Window w, unsigned long pid, int depth, std::vector<::Window>& out) {
    ::Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, w, &root_return, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      auto p = cardinals(children[i], atom("_NET_WM_PID"), XA_CARDINAL);
      if (!p.empty() && p[0] == pid)
        out.push_back(children[i]);
      else if (depth < 2)
        find_pid_windows(children[i], pid, depth + 1, out);
    }
    if (children) XFree(children);
  }
};

}  // namespace deskview::chromium
