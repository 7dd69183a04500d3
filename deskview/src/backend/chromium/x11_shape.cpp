// The outline of a transparent window, and the thread that keeps it: the browser sets its
// window's shape anew (to none) whenever it handles a change of the window's bounds, and the
// keeper puts the outline back each time; likewise each window's icon, which the browser replaces
// with its page's favicon whenever a page loads. The same thread notes where the pointer was at
// each button press, where a drag the page starts is measured from.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>

#include <cmath>

#include "x11_connection.h"

namespace deskview::chromium {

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
    auto dead = std::make_shared<std::atomic<bool>>(false);
    desktop::on_display_lost(d, [dead, impl] {
      *dead = true;
      impl->tell_lost();
    });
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
    while (!impl->stop_keeper && !*dead) {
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
    desktop::forget_display(d);
    XCloseDisplay(d);
  });
}

}  // namespace deskview::chromium
