/*
 * Carries out window requests on the X display by writing ICCCM, EWMH and Motif properties or
 * sending requests, then waiting until the window manager's answer shows in the window's WM_STATE,
 * _NET_WM_STATE, map state or geometry. open sets Xlib up for threads, installs a silent error
 * handler, registers for display loss and starts the keeper thread before any caller gets the
 * object. Each public operation holds impl_->mutex for its whole run, so operations never overlap.
 * Icons go under the separate shapes_mutex, which the keeper thread also takes when it puts them
 * back. Failures come back as Result errors when the window is gone or a wait runs out, while
 * move, resize and set_decorations return success even when their wait runs out.
 */
#include "x11_windows.h"

#include <cstdlib>
#include <cstring>

#include "x11_connection.h"
#include "x_display_loss.h"

namespace deskview::chromium {

namespace {

// X errors of a window that went away meanwhile are answered by the calls' own results.
int quiet_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Windows::~X11Windows() = default;

Result<std::unique_ptr<X11Windows>> X11Windows::open(std::chrono::milliseconds limit, std::function<void()> lost) {
  static std::once_flag threads;
  // XInitThreads has to come before any other Xlib call in the process, because the keeper thread
  // opens a second display; call_once keeps it to the first open.
  std::call_once(threads, [] { XInitThreads(); });
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  // With DISPLAY unset, the message ends with an empty name.
  if (!impl->display) return make_error("cannot open the X display " + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  // The handler is process-wide; returning 0 keeps Xlib's default handler, which exits the
  // process, from running on an error about a window destroyed in the meantime.
  XSetErrorHandler(quiet_errors);
  // Whoever meets the loss may hold this connection's lock, or the backend's: the owner hears of
  // it from another thread.
  impl->lost = std::move(lost);
  desktop::on_display_lost(impl->display, [impl = impl.get()] { impl->tell_lost(); });
  impl->root = DefaultRootWindow(impl->display);
  impl->limit = limit;
  // Root events cover its children's structure changes (new, mapped, moved windows) and changes of
  // the root's own properties.
  XSelectInput(impl->display, impl->root, SubstructureNotifyMask | PropertyChangeMask);
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<X11Windows> windows(new X11Windows(std::move(impl)));
  // Started only after impl_ is owned by the object, so the raw Impl pointer the thread captures
  // stays valid.
  windows->start_watcher();
  return windows;
}

std::vector<XWindowId> X11Windows::windows_of(int pid) {
  std::lock_guard lock(impl_->mutex);
  return impl_->app_windows(static_cast<unsigned long>(pid));
}

Result<XWindowId> X11Windows::find_new_window(int pid, const std::vector<XWindowId>& known,
                                              const std::function<bool()>& ended) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  std::optional<::Window> found;
  // Each pass takes the first window in app_windows order that is not in `known`; `ended` lets the
  // wait stop early when the process is gone.
  bool ok = x.wait([&] {
    for (::Window w : x.app_windows(static_cast<unsigned long>(pid)))
      if (std::find(known.begin(), known.end(), w) == known.end()) {
        found = w;
        return true;
      }
    return false;
  }, std::nullopt, ended);
  // Covers both a wait that ran out or was ended and a wait that returned without a window.
  if (!ok || !found) return make_error("the browser's window did not appear on the X display");
  x.watch(*found);
  return *found;
}

std::optional<unsigned long> X11Windows::spare_desktop() {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  auto count = x.cardinals(x.root, x.atom("_NET_NUMBER_OF_DESKTOPS"), XA_CARDINAL);
  auto current = x.cardinals(x.root, x.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
  // A single desktop, or no _NET_NUMBER_OF_DESKTOPS at all, leaves no spare desktop.
  if (count.empty() || count[0] < 2) return std::nullopt;
  unsigned long now = current.empty() ? 0 : current[0];
  // The last desktop, or the one before it when the user is on the last. With 4 desktops: current
  // 3 gives 2, current 1 gives 3, and a missing _NET_CURRENT_DESKTOP counts as 0 and gives 3.
  return now == count[0] - 1 ? now - 1 : count[0] - 1;
}

Result<void> X11Windows::set_decorations(XWindowId w, bool decorated) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  // The five Motif longs are flags, functions, decorations, input mode and status; only the
  // decorations field is marked valid, set to 1 or 0.
  unsigned long hints[5] = {kMotifDecorationsFlag, 0, decorated ? 1UL : 0UL, 0, 0};
  Atom motif = x.atom("_MOTIF_WM_HINTS");
  x.watch(w);
  XChangeProperty(x.display, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  // The window manager takes the frame off (or puts it on) when it reads the hint: wait for the
  // frame's size to follow, so that positions read next are the new ones.
  bool mapped = x.wm_state(w).value_or(0) == NormalState;
  if (mapped && x.window_manager()) {
    x.wait_on(w, [&] {
      auto frame = x.rect(x.frame_of(w));
      auto client = x.rect(w);
      // Equal frame and client sizes mean no frame. Asking for decorations waits until the sizes
      // differ; asking for none waits until they match.
      return frame && client && ((frame->size == client->size) != decorated);
    }, std::chrono::milliseconds(1000));
  }
  // The wait's result is ignored: the property has been written either way.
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
  // Earlier limits are cleared so each call replaces them rather than adding to them; other hints
  // the window already had are kept.
  hints.flags &= ~(PMinSize | PMaxSize);
  // Positions given to the window manager are those of the frame's corner, as the framework's
  // outer position is (the browser asks for the client's corner instead).
  hints.flags |= PWinGravity;
  hints.win_gravity = NorthWestGravity;
  if (!resizable) {
    hints.flags |= PMinSize | PMaxSize;
    // Minimum equals maximum, so the window manager holds the size fixed; for current 800x600 both
    // limits become 800x600.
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
  // A window with no WM_STATE counts as withdrawn and takes the property path.
  if (x.wm_state(w).value_or(WithdrawnState) == WithdrawnState) {
    // Not managed: the window manager reads the property when the window is mapped.
    auto v = x.cardinals(w, state, XA_ATOM);
    // std::erase removes every copy of the atom, and it is appended once when on, so the list
    // never holds duplicates.
    std::erase(v, x.atom(name));
    if (on) v.push_back(x.atom(name));
    XChangeProperty(x.display, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()),
                    static_cast<int>(v.size()));
    XFlush(x.display);
    return {};
  }
  x.watch(w);
  x.change_state(w, on, name);
  // Succeeds only once the window's _NET_WM_STATE shows the asked value.
  if (!x.wait_on(w, [&] { return x.has_state(w, name) == on; }))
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
  // Runs only if the taskbar change succeeded; a failure there leaves the pager state as it was.
  return net_state(*impl_, w, "_NET_WM_STATE_SKIP_PAGER", skip);
}

Result<void> X11Windows::set_icon(XWindowId w, const Image& icon) {
  // Checked before taking the lock; the buffer must hold at least width × height × 4 bytes, and
  // any extra is ignored.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4)
    return make_error("the icon has no pixels");
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  // Width, height, then ARGB pixels, each in a long as the property's 32-bit format wants it.
  std::vector<unsigned long> data = {icon.width, icon.height};
  data.reserve(2 + std::size_t(icon.width) * icon.height);
  for (std::size_t i = 0; i < std::size_t(icon.width) * icon.height; ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    // RGBA bytes become one ARGB value: bytes 0x10, 0x20, 0x30, 0xff give 0xff102030.
    data.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  XChangeProperty(x.display, w, x.atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
  XFlush(x.display);
  {
    // The keeper thread puts this icon back whenever the property changes, and it reads icons and
    // watch_icons under this lock; repeated calls may push the same window again, which the keeper
    // skips as already watched.
    std::lock_guard icons_lock(x.shapes_mutex);
    x.icons[w] = std::move(data);
    x.watch_icons.push_back(w);
  }
  return {};
}

Result<void> X11Windows::set_transient_for(XWindowId w, XWindowId owner) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  // Both windows have to exist before the hint that ties them is written.
  if (!x.alive(w) || !x.alive(owner)) return make_error("the dialog or its owner window is gone");
  x.watch(w);
  // The dialog's program writes its own window states when it maps the window: ask once the
  // window manager has it.
  if (x.window_manager() && !x.wait_on(w, [&] { return x.wm_state(w).value_or(WithdrawnState) != WithdrawnState; }))
    return make_error("the window manager did not take the dialog");
  XSetTransientForHint(x.display, w, owner);
  x.change_state(w, true, "_NET_WM_STATE_MODAL");
  // Waits up to two seconds for the window manager to add the modal state.
  if (!x.wait_on(w, [&] { return x.has_state(w, "_NET_WM_STATE_MODAL"); }, std::chrono::milliseconds(2000)))
    return make_error("the window manager did not make the dialog modal");
  return {};
}

Result<void> X11Windows::withdraw(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  x.watch(w);
  // A window being minimised is withdrawn only once the window manager is done with it (its
  // frame off the screen): a withdrawal in the middle of that is lost on some window managers.
  if (x.wm_state(w).value_or(0) == IconicState) {
    // Structure events from the frame let the wait wake when the frame is unmapped; the wait's
    // result is ignored and the withdrawal goes ahead either way.
    XSelectInput(x.display, x.frame_of(w), StructureNotifyMask);
    x.wait_on(w, [&] { return !x.frame_viewable(w); });
  }
  // ICCCM withdrawal unmaps the window and sends the root a synthetic UnmapNotify so the window
  // manager lets go of it.
  XWithdrawWindow(x.display, w, DefaultScreen(x.display));
  bool wm = x.window_manager();
  // Withdrawn when the window is unmapped and the window manager has taken its WM_STATE away
  // (or marked it withdrawn): only then may it be mapped again as a new window.
  if (!x.wait_on(w, [&] {
        XWindowAttributes a;
        // A window that no longer exists counts as withdrawn.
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
    // USPosition marks the position as the user's; PPosition is cleared so the window manager sees
    // no program-chosen position.
    hints.flags |= USPosition | PWinGravity;
    hints.flags &= ~PPosition;
    hints.win_gravity = NorthWestGravity;
    hints.x = request.position->x;
    hints.y = request.position->y;
    XSetWMNormalHints(x.display, w, &hints);
    // The window is also moved directly, which is where it stays when no window manager places it.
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
  // Written before mapping, since the window manager reads _NET_WM_STATE when it takes a window;
  // the whole list is replaced, and an empty list is written when no state is asked.
  XChangeProperty(x.display, w, x.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states.data()), static_cast<int>(states.size()));
  // On the desktop the user looks at, whichever one the window started on.
  auto current = x.cardinals(x.root, x.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
  if (!current.empty())
    XChangeProperty(x.display, w, x.atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(current.data()), 1);
  if (!request.take_focus) {
    unsigned long never = 0;
    // A user time of 0 tells an EWMH window manager not to give the window focus when it is
    // mapped.
    XChangeProperty(x.display, w, x.atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&never), 1);
  }
  XWMHints* hints = XGetWMHints(x.display, w);
  XWMHints fresh{};
  // XGetWMHints returns null when the window has no hints; a zeroed struct then stands in, and
  // only the Xlib-allocated copy is freed.
  XWMHints* h = hints ? hints : &fresh;
  h->flags |= StateHint;
  // ICCCM reads initial_state at map time: iconic starts the window minimised.
  h->initial_state = request.iconic ? IconicState : NormalState;
  XSetWMHints(x.display, w, h);
  if (hints) XFree(hints);
  XMapWindow(x.display, w);
  bool wm = x.window_manager();
  long want = request.iconic ? IconicState : NormalState;
  if (!x.wait_on(w, [&] {
        // Without a window manager, being viewable is the whole answer.
        if (!wm) {
          XWindowAttributes a;
          return XGetWindowAttributes(x.display, w, &a) && a.map_state == IsViewable;
        }
        if (x.wm_state(w).value_or(WithdrawnState) != want) return false;
        if (request.maximized && !x.has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT")) return false;
        // A minimised window has no visible frame or position to check.
        if (request.iconic) return true;
        XWindowAttributes a;
        if (!XGetWindowAttributes(x.display, w, &a) || a.map_state != IsViewable) return false;
        if (!x.frame_viewable(w) || !x.settled(w)) return false;
        // Position is checked only for an unmaximised window, because maximising moves the frame
        // away from the asked corner.
        if (request.position && !request.maximized) {
          auto r = x.rect(x.frame_of(w));
          return r && r->position == *request.position;
        }
        return true;
      }))
  {
    // The error lists WM_STATE (-1 when missing), map state, frame position and asked position.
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
  // ICCCM iconification sends a WM_CHANGE_STATE message to the root; success needs IconicState and
  // a frame that is no longer viewable.
  XIconifyWindow(x.display, w, DefaultScreen(x.display));
  if (!x.wait_on(w, [&] { return x.wm_state(w).value_or(0) == IconicState && !x.frame_viewable(w); }))
    return make_error("the window manager did not minimise the window");
  return {};
}

Result<void> X11Windows::deiconify(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  x.watch(w);
  // A window that is not iconic, including a withdrawn one, is left as it is and the call
  // succeeds.
  if (x.wm_state(w).value_or(0) != IconicState) return {};
  // ICCCM: mapping an iconic window asks for its normal state.
  XMapWindow(x.display, w);
  if (!x.wait_on(w, [&] {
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
  // Both maximised states are changed together, and the wait needs both to match and the window to
  // have settled.
  x.change_state(w, maximized, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
  if (!x.wait_on(w, [&] {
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
  // Sent as a pager request with CurrentTime; no wait follows, so the call succeeds whether or not
  // the window manager activates the window.
  x.client_message(w, x.atom("_NET_ACTIVE_WINDOW"), kSourcePager, CurrentTime, 0);
  return {};
}

Result<void> X11Windows::move(XWindowId w, PhysicalPosition frame_position) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  if (!x.alive(w)) return make_error("the window is gone");
  x.watch(w);
  // With north-west gravity set, the given position is the frame's corner, so the wait compares
  // the frame, not the client.
  XMoveWindow(x.display, w, frame_position.x, frame_position.y);
  // Only a window in NormalState is waited for; an iconic or withdrawn one has no frame that will
  // move.
  if (x.wm_state(w).value_or(0) == NormalState)
    x.wait_on(w, [&] {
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
  // The size is the client's, without frame, and the wait compares the client rectangle.
  XResizeWindow(x.display, w, client_size.width, client_size.height);
  x.wait_on(w, [&] {
    auto r = x.rect(w);
    return r && r->size == client_size;
  }, std::chrono::milliseconds(1000));
  return {};
}


Result<XWindowFlags> X11Windows::flags(XWindowId w) {
  std::lock_guard lock(impl_->mutex);
  auto& x = *impl_;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.display, w, &a)) return make_error("the window is gone");
  XWindowFlags f;
  auto state = x.wm_state(w);
  // With a window manager, visibility comes from WM_STATE (normal or iconic); without one, any map
  // state other than unmapped counts.
  if (x.window_manager())
    f.managed_visible = state && (*state == NormalState || *state == IconicState);
  else
    f.managed_visible = a.map_state != IsUnmapped;
  f.minimized = state && *state == IconicState;
  f.maximized = x.has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") && x.has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
  f.above = x.has_state(w, "_NET_WM_STATE_ABOVE");
  f.skip_taskbar = x.has_state(w, "_NET_WM_STATE_SKIP_TASKBAR");
  auto motif = x.cardinals(w, x.atom("_MOTIF_WM_HINTS"), x.atom("_MOTIF_WM_HINTS"));
  // Decorated unless the Motif hint exists, marks decorations as set and sets them to 0.
  f.decorated = !(motif.size() >= 3 && (motif[0] & kMotifDecorationsFlag) && motif[2] == 0);
  XSizeHints hints{};
  long supplied = 0;
  // Without size hints, resizable keeps its default of true; min equal to max in both directions
  // reads as fixed.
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
  // Starts as the whole screen at the default position, used when no _NET_WORKAREA is published.
  m.work_area = {m.position, m.size};
  auto area = x.cardinals(x.root, x.atom("_NET_WORKAREA"), XA_CARDINAL);
  if (area.size() >= 4) {
    // The coordinates pass through long before narrowing, so the low 32 bits the server holds are
    // kept, signed.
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
