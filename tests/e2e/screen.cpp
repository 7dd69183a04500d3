/*
 * Wraps one Xlib connection per Screen, opened in Impl, that the query methods share; a second
 * connection lives only on the recorder thread. window_titled walks the root's children, digs out
 * the application window inside each with client_in, and describes it through Impl::describe with
 * its own and its frame's rectangle. start_recording starts a thread that appends every top-level
 * map on the root to a list under the mutex, until Impl's destructor sets stop and joins it. The
 * constructor installs quiet as the process-wide X error handler.
 */
#include "screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace wemlo::e2e {

namespace {

// Gives an empty rectangle when the attributes cannot be read; the translation to root coordinates
// makes x and y absolute even for a reparented window, whose own attributes are relative to its
// frame.
ScreenRect rect_of(Display* d, ::Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return {};
  int x = 0, y = 0;
  ::Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

std::string title_of(Display* d, ::Window w) {
  Atom actual;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Prefers _NET_WM_NAME and falls back to WM_NAME through XFetchName; with no name at all the
  // result is empty.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, AnyPropertyType, &actual, &format,
                         &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

bool has_wm_state(Display* d, ::Window w) {
  Atom state = XInternAtom(d, "WM_STATE", False), actual;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks only for a property of type WM_STATE, so n is zero when it is absent or has another type.
  bool found = XGetWindowProperty(d, w, state, 0, 2, False, state, &actual, &format, &n, &after, &data) == Success && n > 0;
  if (data) XFree(data);
  return found;
}

// The application window at or below `w` (the window manager's frames hold one each).
::Window client_in(Display* d, ::Window w, int depth = 0) {
  // The first window with WM_STATE or a non-empty title counts as the client; the search goes at
  // most four levels below the window it started from.
  if (has_wm_state(d, w) || !title_of(d, w).empty()) return w;
  if (depth > 3) return 0;
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = client_in(d, children[i], depth + 1);
  if (children) XFree(children);
  return found;
}

::Window top_level(Display* d, ::Window w) {
  // Climbs until the parent is the root, so for a framed client this is the frame and for a
  // frameless one the client itself.
  for (;;) {
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return w;
    if (children) XFree(children);
    if (parent == root || !parent) return w;
    w = parent;
  }
}

// Ignoring errors keeps a window destroyed between a query and its use from ending the test
// process.
int quiet(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct Screen::Impl {
  // A null display, when no server is reachable, is what operator bool reports as false.
  Display* display = XOpenDisplay(nullptr);
  std::mutex mutex;
  std::vector<Appeared> appeared;
  std::thread recorder;
  std::atomic<bool> stop{false};

  ~Impl() {
    stop = true;
    if (recorder.joinable()) recorder.join();
    if (display) XCloseDisplay(display);
  }

  std::optional<ScreenWindow> describe(::Window client) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, client, &a)) return std::nullopt;
    ::Window frame = top_level(display, client);
    XWindowAttributes f;
    XGetWindowAttributes(display, frame, &f);
    ScreenWindow s;
    s.client = client;
    s.inner = rect_of(display, client);
    s.outer = rect_of(display, frame);
    // Viewable only when both the client and its top-level window are mapped and shown.
    s.viewable = a.map_state == IsViewable && f.map_state == IsViewable;
    return s;
  }
};

Screen::Screen() : impl_(std::make_unique<Impl>()) { XSetErrorHandler(quiet); }
Screen::~Screen() = default;
Screen::operator bool() const { return impl_->display != nullptr; }

std::optional<ScreenWindow> Screen::window_titled(const std::string& title) {
  Display* d = impl_->display;
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return std::nullopt;
  std::optional<ScreenWindow> found;
  // XQueryTree lists children bottom to top, so the lowest viewable match wins.
  for (unsigned i = 0; i < n && !found; ++i) {
    ::Window client = client_in(d, children[i]);
    if (!client || title_of(d, client) != title) continue;
    auto s = impl_->describe(client);
    if (s && s->viewable) found = s;
  }
  if (children) XFree(children);
  return found;
}

std::optional<ScreenWindow> Screen::window(unsigned long client) { return impl_->describe(client); }

std::optional<std::uint32_t> Screen::pixel(int x, int y) {
  Display* d = impl_->display;
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Keeps the low 24 bits, e.g. 0xFF336699 gives 0x336699.
  return static_cast<std::uint32_t>(p & 0xFFFFFF);
}

bool Screen::compositing() {
  Display* d = impl_->display;
  // A running compositing manager owns the _NET_WM_CM_S0 selection.
  return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0;
}

void Screen::start_recording() {
  std::promise<void> listening;
  auto ready = listening.get_future();
  // Capturing listening by reference holds because start_recording waits on ready before
  // returning.
  impl_->recorder = std::thread([impl = impl_.get(), &listening] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      listening.set_value();
      return;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    // Syncing before signalling makes sure the input selection is registered, so no window mapped
    // after start_recording returns is missed.
    XSync(d, False);
    listening.set_value();
    while (!impl->stop) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        // Only maps of the root's own children count; override-redirect windows are skipped.
        if (e.type != MapNotify || e.xmap.event != DefaultRootWindow(d) || e.xmap.override_redirect) continue;
        Appeared a;
        a.outer = rect_of(d, e.xmap.window);
        if (::Window client = client_in(d, e.xmap.window)) {
          a.client = client;
          a.title = title_of(d, client);
        }
        std::lock_guard lock(impl->mutex);
        impl->appeared.push_back(a);
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      // Waits at most 50 ms, so a stop request is seen within about that time.
      poll(&p, 1, 50);
    }
    XCloseDisplay(d);
  });
  ready.wait();
}

std::vector<Screen::Appeared> Screen::appeared() {
  std::lock_guard lock(impl_->mutex);
  return impl_->appeared;
}

}  // namespace wemlo::e2e
