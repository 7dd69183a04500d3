#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace deskview::chromium {

namespace {

// _NET_WM_STATE actions and the source of a request (EWMH).
constexpr long kStateRemove = 0, kStateAdd = 1;
constexpr long kSourcePager = 2;

// Motif hints: flags, functions, decorations, input mode, status.
constexpr unsigned long kMotifDecorationsFlag = 1UL << 1;

// X errors of a window that went away meanwhile are answered by the calls' own results.
int quiet_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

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

  // The mouse drag under way, if any (one at a time; see begin_move_resize).
  std::thread drag;
  std::atomic<bool> dragging{false};
  std::atomic<bool> stop_drag{false};

  ~Impl() {
    stop_drag = true;
    stop_keeper = true;
    if (drag.joinable()) drag.join();
    if (keeper.joinable()) keeper.join();
    if (display) XCloseDisplay(display);
  }

  Atom atom(const char* name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    Atom a = XInternAtom(display, name, False);
    atoms.emplace(name, a);
    return a;
  }

  std::vector<unsigned long> cardinals(::Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data) {
      if (format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
      }
      XFree(data);
    }
    return out;
  }

  std::optional<std::string> text(::Window w, Atom property) {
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
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    e.xclient.data.l[3] = a3;
    e.xclient.data.l[4] = a4;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
  }

  bool window_manager() {
    auto check = cardinals(root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
    return !check.empty() && check[0] != 0;
  }

  // Waits until `done` holds, reading the window's events meanwhile (the caller selected the
  // masks that tell of the change); false when the time limit passes first.
  bool wait(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> within = std::nullopt) {
    auto deadline = std::chrono::steady_clock::now() + within.value_or(limit);
    XSync(display, False);
    while (!done()) {
      while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
      }
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      XSync(display, False);
    }
    return true;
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

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Windows::~X11Windows() = default;

Result<std::unique_ptr<X11Windows>> X11Windows::open(std::chrono::milliseconds limit) {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) return make_error("cannot open the X display " + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  XSetErrorHandler(quiet_errors);
  impl->root = DefaultRootWindow(impl->display);
  impl->limit = limit;
  XSelectInput(impl->display, impl->root, SubstructureNotifyMask | PropertyChangeMask);
  std::unique_ptr<X11Windows> windows(new X11Windows(std::move(impl)));
  windows->start_watcher();
  return windows;
}

std::vector<XWindowId> X11Windows::windows_of(int pid) {
  std::lock_guard lock(impl_->mutex);
  return impl_->app_windows(static_cast<unsigned long>(pid));
}

Result<XWindowId> X11Windows::find_new_window(int pid, const std::vector<XWindowId>& known) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  std::optional<::Window> found;
  bool ok = x.wait([&] {
    for (::Window w : x.app_windows(static_cast<unsigned long>(pid)))
      if (std::find(known.begin(), known.end(), w) == known.end()) {
        found = w;
        return true;
      }
    return false;
  });
  if (!ok || !found) return make_error("the browser's window did not appear on the X display");
  x.watch(*found);
  return *found;
}

std::optional<unsigned long> X11Windows::spare_desktop() {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  auto count = x.cardinals(x.root, x.atom("_NET_NUMBER_OF_DESKTOPS"), XA_CARDINAL);
  auto current = x.cardinals(x.root, x.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
  if (count.empty() || count[0] < 2) return std::nullopt;
  unsigned long now = current.empty() ? 0 : current[0];
  return now == count[0] - 1 ? now - 1 : count[0] - 1;
}

Result<void> X11Windows::set_decorations(XWindowId w, bool decorated) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  unsigned long hints[5] = {kMotifDecorationsFlag, 0, decorated ? 1UL : 0UL, 0, 0};
  Atom motif = x.atom("_MOTIF_WM_HINTS");
  x.watch(w);
  XChangeProperty(x.display, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  // The window manager takes the frame off (or puts it on) when it reads the hint: wait for the
  // frame's size to follow, so that positions read next are the new ones.
  bool mapped = x.wm_state(w).value_or(0) == NormalState;
  if (mapped && x.window_manager()) {
    x.wait([&] {
      auto frame = x.rect(x.frame_of(w));
      auto client = x.rect(w);
      return frame && client && ((frame->size == client->size) != decorated);
    }, std::chrono::milliseconds(1000));
  }
  XFlush(x.display);
  return {};
}

Result<void> X11Windows::set_size_limits(XWindowId w, bool resizable, std::optional<PhysicalSize> min,
                                         PhysicalSize current) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(x.display, w, &hints, &supplied);
  hints.flags &= ~(PMinSize | PMaxSize);
  // Positions given to the window manager are those of the frame's corner, as the framework's
  // outer position is (the browser asks for the client's corner instead).
  hints.flags |= PWinGravity;
  hints.win_gravity = NorthWestGravity;
  if (!resizable) {
    hints.flags |= PMinSize | PMaxSize;
    hints.min_width = hints.max_width = static_cast<int>(current.width);
    hints.min_height = hints.max_height = static_cast<int>(current.height);
  } else if (min) {
    hints.flags |= PMinSize;
    hints.min_width = static_cast<int>(min->width);
    hints.min_height = static_cast<int>(min->height);
  }
  XSetWMNormalHints(x.display, w, &hints);
  XFlush(x.display);
  return {};
}

namespace {
Result<void> net_state(X11Windows::Impl& x, ::Window w, const char* name, bool on) {
  Atom state = x.atom("_NET_WM_STATE");
  if (x.wm_state(w).value_or(WithdrawnState) == WithdrawnState) {
    // Not managed: the window manager reads the property when the window is mapped.
    auto v = x.cardinals(w, state, XA_ATOM);
    std::erase(v, x.atom(name));
    if (on) v.push_back(x.atom(name));
    XChangeProperty(x.display, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()),
                    static_cast<int>(v.size()));
    XFlush(x.display);
    return {};
  }
  x.watch(w);
  x.change_state(w, on, name);
  if (!x.wait([&] { return x.has_state(w, name) == on; }))
    return make_error(std::string("the window manager did not change ") + name);
  return {};
}
}  // namespace

Result<void> X11Windows::set_above(XWindowId w, bool above) {
  std::lock_guard lock(impl_->mutex);
  return net_state(*impl_, w, "_NET_WM_STATE_ABOVE", above);
}

Result<void> X11Windows::set_skip_taskbar(XWindowId w, bool skip) {
  std::lock_guard lock(impl_->mutex);
  if (auto r = net_state(*impl_, w, "_NET_WM_STATE_SKIP_TASKBAR", skip); !r) return r;
  return net_state(*impl_, w, "_NET_WM_STATE_SKIP_PAGER", skip);
}

Result<void> X11Windows::set_icon(XWindowId w, const Image& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4)
    return make_error("the icon has no pixels");
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  // Width, height, then ARGB pixels, each in a long as the property's 32-bit format wants it.
  std::vector<unsigned long> data = {icon.width, icon.height};
  data.reserve(2 + std::size_t(icon.width) * icon.height);
  for (std::size_t i = 0; i < std::size_t(icon.width) * icon.height; ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    data.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  XChangeProperty(x.display, w, x.atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
  XFlush(x.display);
  {
    std::lock_guard icons_lock(x.shapes_mutex);
    x.icons[w] = std::move(data);
    x.watch_icons.push_back(w);
  }
  return {};
}

Result<void> X11Windows::set_transient_for(XWindowId w, XWindowId owner) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w) || !x.alive(owner)) return make_error("the dialog or its owner window is gone");
  x.watch(w);
  // The dialog's program writes its own window states when it maps the window: ask once the
  // window manager has it.
  if (x.window_manager() && !x.wait([&] { return x.wm_state(w).value_or(WithdrawnState) != WithdrawnState; }))
    return make_error("the window manager did not take the dialog");
  XSetTransientForHint(x.display, w, owner);
  x.change_state(w, true, "_NET_WM_STATE_MODAL");
  if (!x.wait([&] { return x.has_state(w, "_NET_WM_STATE_MODAL"); }, std::chrono::milliseconds(2000)))
    return make_error("the window manager did not make the dialog modal");
  return {};
}

namespace {

// Rows of the union of rounded boxes, as X rectangles: each row's covered spans, with equal runs
// of rows merged into one band.
std::vector<XRectangle> outline(const std::vector<X11Windows::ShapeBox>& boxes, int width, int height) {
  auto inset = [](const X11Windows::ShapeBox& b, int y) {
    // How far the rounded corner pulls the edge in on row y (measured at the row's middle).
    double r = b.radius;
    if (r <= 0) return 0;
    double from_top = (y + 0.5) - b.y, from_bottom = (b.y + b.height) - (y + 0.5);
    double d = std::min(from_top, from_bottom);
    if (d >= r) return 0;
    double dy = r - d;
    return static_cast<int>(std::ceil(r - std::sqrt(std::max(0.0, r * r - dy * dy)) - 0.01));
  };
  std::vector<XRectangle> out;
  std::vector<std::pair<int, int>> previous;
  std::size_t band_start = 0;
  for (int y = 0; y < height; ++y) {
    std::vector<std::pair<int, int>> spans;
    for (const auto& b : boxes) {
      if (y < b.y || y >= b.y + b.height) continue;
      int in = inset(b, y);
      int from = std::max(0, b.x + in), to = std::min(width, b.x + b.width - in);
      if (from < to) spans.emplace_back(from, to);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int, int>> merged;
    for (auto s : spans) {
      if (!merged.empty() && s.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, s.second);
      else
        merged.push_back(s);
    }
    if (merged == previous && y > 0) {
      for (std::size_t i = band_start; i < out.size(); ++i) ++out[i].height;
      continue;
    }
    previous = merged;
    band_start = out.size();
    for (auto [from, to] : merged)
      out.push_back(XRectangle{static_cast<short>(from), static_cast<short>(y), static_cast<unsigned short>(to - from), 1});
  }
  return out;
}

}  // namespace

Result<void> X11Windows::set_shape(XWindowId w, const std::vector<ShapeBox>& boxes) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  int event = 0, error = 0;
  if (!XShapeQueryExtension(x.display, &event, &error)) return make_error("the X server cannot shape windows");
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.display, w, &a)) return make_error("the window is gone");
  std::vector<XRectangle> rects;
  if (!boxes.empty())
    // Drawn for a window as large as the screen, so that a window that grows shows no region the
    // page has not yet reported as painted.
    rects = outline(boxes, std::max(a.width, WidthOfScreen(a.screen)), std::max(a.height, HeightOfScreen(a.screen)));
  {
    std::lock_guard shapes_lock(x.shapes_mutex);
    if (rects.empty())
      x.shapes.erase(w);
    else
      x.shapes[w] = rects;
  }
  if (rects.empty())
    XShapeCombineMask(x.display, w, ShapeBounding, 0, 0, None, ShapeSet);
  else
    XShapeCombineRectangles(x.display, w, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            YXBanded);
  XFlush(x.display);
  {
    // Told of the window's shape changes from now on.
    std::lock_guard shapes_lock(x.shapes_mutex);
    x.watch_shapes.push_back(w);
  }
  return {};
}

namespace {

// Puts the window's own icon back when its property holds anything else (called with the
// shapes lock held).
void keep_icon(Display* d, ::Window w, Atom property, const std::vector<unsigned long>& icon) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool same = false;
  if (XGetWindowProperty(d, w, property, 0, static_cast<long>(icon.size()) + 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success && data) {
    const auto* now = reinterpret_cast<const unsigned long*>(data);
    // Xlib hands 32-bit items over as longs, sign-extended: compare the 32 bits the server holds.
    same = format == 32 && after == 0 && count == icon.size() &&
           std::equal(icon.begin(), icon.end(), now, [](unsigned long a, unsigned long b) {
             return (a & 0xffffffffUL) == (b & 0xffffffffUL);
           });
  }
  if (data) XFree(data);
  if (same) return;
  XChangeProperty(d, w, property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  XFlush(d);
}

}  // namespace

void X11Windows::start_watcher() {
  impl_->keeper = std::thread([impl = impl_.get()] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Atom icon_property = XInternAtom(d, "_NET_WM_ICON", False);
    std::vector<::Window> watched, watched_icons;
    int shape_event = 0, shape_error = 0;
    XShapeQueryExtension(d, &shape_event, &shape_error);
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
      // Every press anywhere, whoever holds the pointer: where a drag that a page starts on
      // that press is measured from.
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawButtonPress);
      XIEventMask m{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(d, DefaultRootWindow(d), &m, 1);
    }
    while (!impl->stop_keeper) {
      {
        std::lock_guard lock(impl->shapes_mutex);
        for (::Window w : impl->watch_shapes)
          if (std::find(watched.begin(), watched.end(), w) == watched.end()) {
            XShapeSelectInput(d, w, ShapeNotifyMask);
            watched.push_back(w);
            // A change that came before the watch began is caught up with at once.
            Bool bounding = False, clip = False;
            int bx, by, cx, cy;
            unsigned bw, bh, cw, ch;
            XShapeQueryExtents(d, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
            auto it = impl->shapes.find(w);
            if (!bounding && it != impl->shapes.end())
              XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, it->second.data(), static_cast<int>(it->second.size()),
                                      ShapeSet, YXBanded);
          }
        for (::Window w : impl->watch_icons)
          if (std::find(watched_icons.begin(), watched_icons.end(), w) == watched_icons.end()) {
            XSelectInput(d, w, PropertyChangeMask);
            watched_icons.push_back(w);
            keep_icon(d, w, icon_property, impl->icons[w]);
          }
      }
      XFlush(d);
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == GenericEvent && e.xcookie.extension == opcode) {
          if (XGetEventData(d, &e.xcookie)) {
            if (e.xcookie.evtype == XI_RawButtonPress) {
              ::Window r = 0, c = 0;
              int px = 0, py = 0, cx = 0, cy = 0;
              unsigned mask = 0;
              XQueryPointer(d, DefaultRootWindow(d), &r, &c, &px, &py, &cx, &cy, &mask);
              std::lock_guard lock(impl->shapes_mutex);
              impl->press = PhysicalPosition{px, py};
            }
            XFreeEventData(d, &e.xcookie);
          }
          continue;
        }
        if (e.type == PropertyNotify && e.xproperty.atom == icon_property) {
          std::lock_guard lock(impl->shapes_mutex);
          auto it = impl->icons.find(e.xproperty.window);
          if (it != impl->icons.end()) keep_icon(d, e.xproperty.window, icon_property, it->second);
          continue;
        }
        if (e.type != shape_event + ShapeNotify) continue;
        auto* n = reinterpret_cast<XShapeEvent*>(&e);
        if (n->kind != ShapeBounding || n->shaped) continue;
        std::lock_guard lock(impl->shapes_mutex);
        auto it = impl->shapes.find(n->window);
        if (it == impl->shapes.end()) continue;
        XShapeCombineRectangles(d, n->window, ShapeBounding, 0, 0, it->second.data(), static_cast<int>(it->second.size()),
                                ShapeSet, YXBanded);
        XFlush(d);
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 100);
    }
    XCloseDisplay(d);
  });
}

Result<void> X11Windows::withdraw(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  x.watch(w);
  // A window being minimised is withdrawn only once the window manager is done with it (its
  // frame off the screen): a withdrawal in the middle of that is lost on some window managers.
  if (x.wm_state(w).value_or(0) == IconicState) {
    XSelectInput(x.display, x.frame_of(w), StructureNotifyMask);
    x.wait([&] { return !x.frame_viewable(w); });
  }
  XWithdrawWindow(x.display, w, DefaultScreen(x.display));
  bool wm = x.window_manager();
  // Withdrawn when the window is unmapped and the window manager has taken its WM_STATE away
  // (or marked it withdrawn): only then may it be mapped again as a new window.
  if (!x.wait([&] {
        XWindowAttributes a;
        if (!XGetWindowAttributes(x.display, w, &a)) return true;
        if (a.map_state != IsUnmapped) return false;
        return !wm || x.wm_state(w).value_or(WithdrawnState) == WithdrawnState;
      }))
    return make_error("the window manager did not withdraw the window");
  return {};
}

Result<void> X11Windows::show(XWindowId w, const XShowRequest& request) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  x.watch(w);
  if (request.position) {
    // A user-given position: the window manager keeps it rather than placing the window anew.
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(x.display, w, &hints, &supplied);
    hints.flags |= USPosition | PWinGravity;
    hints.flags &= ~PPosition;
    hints.win_gravity = NorthWestGravity;
    hints.x = request.position->x;
    hints.y = request.position->y;
    XSetWMNormalHints(x.display, w, &hints);
    XMoveWindow(x.display, w, request.position->x, request.position->y);
  }
  std::vector<unsigned long> states;
  if (request.maximized) {
    states.push_back(x.atom("_NET_WM_STATE_MAXIMIZED_VERT"));
    states.push_back(x.atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
  }
  if (request.above) states.push_back(x.atom("_NET_WM_STATE_ABOVE"));
  if (request.skip_taskbar) {
    states.push_back(x.atom("_NET_WM_STATE_SKIP_TASKBAR"));
    states.push_back(x.atom("_NET_WM_STATE_SKIP_PAGER"));
  }
  XChangeProperty(x.display, w, x.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states.data()), static_cast<int>(states.size()));
  // On the desktop the user looks at, whichever one the window started on.
  auto current = x.cardinals(x.root, x.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
  if (!current.empty())
    XChangeProperty(x.display, w, x.atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(current.data()), 1);
  if (!request.take_focus) {
    unsigned long never = 0;
    XChangeProperty(x.display, w, x.atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&never), 1);
  }
  XWMHints* hints = XGetWMHints(x.display, w);
  XWMHints fresh{};
  XWMHints* h = hints ? hints : &fresh;
  h->flags |= StateHint;
  h->initial_state = request.iconic ? IconicState : NormalState;
  XSetWMHints(x.display, w, h);
  if (hints) XFree(hints);
  XMapWindow(x.display, w);
  bool wm = x.window_manager();
  long want = request.iconic ? IconicState : NormalState;
  if (!x.wait([&] {
        if (!wm) {
          XWindowAttributes a;
          return XGetWindowAttributes(x.display, w, &a) && a.map_state == IsViewable;
        }
        if (x.wm_state(w).value_or(WithdrawnState) != want) return false;
        if (request.maximized && !x.has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT")) return false;
        if (request.iconic) return true;
        XWindowAttributes a;
        if (!XGetWindowAttributes(x.display, w, &a) || a.map_state != IsViewable) return false;
        if (!x.frame_viewable(w) || !x.settled(w)) return false;
        if (request.position && !request.maximized) {
          auto r = x.rect(x.frame_of(w));
          return r && r->position == *request.position;
        }
        return true;
      }))
  {
    auto r = x.rect(x.frame_of(w));
    XWindowAttributes a{};
    XGetWindowAttributes(x.display, w, &a);
    return make_error("the window manager did not show the window (state " +
                      std::to_string(x.wm_state(w).value_or(-1)) + ", map state " + std::to_string(a.map_state) +
                      (r ? ", at " + std::to_string(r->position.x) + "," + std::to_string(r->position.y) : std::string()) + (request.position ? " asked " + std::to_string(request.position->x) + "," + std::to_string(request.position->y) : std::string()) +
                      ")");
  }
  return {};
}

Result<void> X11Windows::iconify(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  x.watch(w);
  XIconifyWindow(x.display, w, DefaultScreen(x.display));
  if (!x.wait([&] { return x.wm_state(w).value_or(0) == IconicState && !x.frame_viewable(w); }))
    return make_error("the window manager did not minimise the window");
  return {};
}

Result<void> X11Windows::deiconify(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  x.watch(w);
  if (x.wm_state(w).value_or(0) != IconicState) return {};
  // ICCCM: mapping an iconic window asks for its normal state.
  XMapWindow(x.display, w);
  if (!x.wait([&] {
        XWindowAttributes a;
        return x.wm_state(w).value_or(0) == NormalState && XGetWindowAttributes(x.display, w, &a) &&
               a.map_state == IsViewable && x.frame_viewable(w) && x.settled(w);
      }))
    return make_error("the window manager did not restore the window");
  return {};
}

Result<void> X11Windows::set_maximized(XWindowId w, bool maximized) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  x.watch(w);
  x.change_state(w, maximized, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
  if (!x.wait([&] {
        return x.has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") == maximized &&
               x.has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ") == maximized && x.settled(w);
      }))
    return make_error(maximized ? "the window manager did not maximise the window"
                                : "the window manager did not restore the window's size");
  return {};
}

Result<void> X11Windows::activate(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  x.client_message(w, x.atom("_NET_ACTIVE_WINDOW"), kSourcePager, CurrentTime, 0);
  return {};
}

Result<void> X11Windows::move(XWindowId w, PhysicalPosition frame_position) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  x.watch(w);
  XMoveWindow(x.display, w, frame_position.x, frame_position.y);
  if (x.wm_state(w).value_or(0) == NormalState)
    x.wait([&] {
      auto r = x.rect(x.frame_of(w));
      return r && r->position == frame_position;
    }, std::chrono::milliseconds(1000));
  return {};
}

Result<void> X11Windows::resize(XWindowId w, PhysicalSize client_size) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  x.watch(w);
  XResizeWindow(x.display, w, client_size.width, client_size.height);
  x.wait([&] {
    auto r = x.rect(w);
    return r && r->size == client_size;
  }, std::chrono::milliseconds(1000));
  return {};
}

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
    XCloseDisplay(d);
    impl->dragging = false;
  });
  return {};
}

Result<XWindowFlags> X11Windows::flags(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.display, w, &a)) return make_error("the window is gone");
  XWindowFlags f;
  auto state = x.wm_state(w);
  if (x.window_manager())
    f.managed_visible = state && (*state == NormalState || *state == IconicState);
  else
    f.managed_visible = a.map_state != IsUnmapped;
  f.minimized = state && *state == IconicState;
  f.maximized = x.has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") && x.has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
  f.above = x.has_state(w, "_NET_WM_STATE_ABOVE");
  f.skip_taskbar = x.has_state(w, "_NET_WM_STATE_SKIP_TASKBAR");
  auto motif = x.cardinals(w, x.atom("_MOTIF_WM_HINTS"), x.atom("_MOTIF_WM_HINTS"));
  f.decorated = !(motif.size() >= 3 && (motif[0] & kMotifDecorationsFlag) && motif[2] == 0);
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(x.display, w, &hints, &supplied))
    f.resizable = !((hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
                    hints.min_height == hints.max_height);
  return f;
}

Result<PhysicalRect> X11Windows::frame_rect(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto r = impl_->rect(impl_->frame_of(w));
  if (!r) return make_error("the window is gone");
  return *r;
}

Result<PhysicalRect> X11Windows::client_rect(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto r = impl_->rect(w);
  if (!r) return make_error("the window is gone");
  return *r;
}

Result<Monitor> X11Windows::screen() {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  Monitor m;
  const char* name = DisplayString(x.display);
  m.name = name ? name : "";
  int s = DefaultScreen(x.display);
  m.size = {static_cast<std::uint32_t>(DisplayWidth(x.display, s)), static_cast<std::uint32_t>(DisplayHeight(x.display, s))};
  m.work_area = {m.position, m.size};
  auto area = x.cardinals(x.root, x.atom("_NET_WORKAREA"), XA_CARDINAL);
  if (area.size() >= 4) {
    m.work_area.position = {static_cast<std::int32_t>(static_cast<long>(area[0])), static_cast<std::int32_t>(static_cast<long>(area[1]))};
    m.work_area.size = {static_cast<std::uint32_t>(area[2]), static_cast<std::uint32_t>(area[3])};
  }
  return m;
}

Result<bool> X11Windows::exists(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  return impl_->alive(w);
}

}  // namespace deskview::chromium
