// Where a window is and in which state. Under a display every window has the browser's own X
// window (found before any operation on the window can reach it), and what the engine has no
// operation for is asked of the window manager on it: hiding, frames, size limits, states,
// drags; its flags are read back from it. Headless, the engine's own window bounds are all there
// is, and hiding is the backend's record alone.
#include <algorithm>
#include <cmath>
#include <thread>

#include "chromium_backend.h"

namespace deskview::chromium {

double ChromiumBackend::scale_value() const {
  return shared_->options.device_scale_factor > 0 ? shared_->options.device_scale_factor : 1.0;
}

Result<Monitor> ChromiumBackend::screen() const {
  if (shared_->options.headless) {
    Monitor m;
    m.name = "headless";
    m.size = shared_->options.headless_screen;
    m.work_area = {m.position, m.size};
    m.scale_factor = scale_value();
    return m;
  }
  if (!shared_->x11) return make_error("no display");
  auto m = shared_->x11->screen();
  if (m) m->scale_factor = scale_value();
  return m;
}

// The engine cannot hide a window: under a display the window manager withdraws it, and the
// backend remembers where it was and in which state.
Result<void> ChromiumBackend::hide(const std::string& label) {
  // One created hidden and still coming up stays so.
  if (auto starting = starting_window(label); starting && !starting->settings.visible) return {};
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  ChromiumWindow& w = **win;
  if (!w.visible) return {};
  if (!w.x_window) {
    w.visible = false;
    return {};
  }
  // Withdrawn where it is, in whatever state it is: a minimised window keeps the place the
  // window manager keeps for it, and comes back minimised.
  auto& x = *shared_->x11;
  auto flags = x.flags(w.x_window);
  if (!flags) return std::unexpected(flags.error());
  auto frame = x.frame_rect(w.x_window);
  if (!frame) return std::unexpected(frame.error());
  if (auto r = x.withdraw(w.x_window); !r) return r;
  w.minimized_hidden = flags->minimized;
  w.maximized_hidden = flags->maximized;
  w.shown_bounds = *frame;
  if (flags->maximized && w.before_maximized) {
    // Mapped again at its own place and size and maximised there, the window manager keeps
    // those to restore it to; mapped at the maximised size, it would keep that.
    w.shown_bounds = w.before_maximized->first;
    x.resize(w.x_window, w.before_maximized->second);
  }
  std::lock_guard lock(shared_->mutex);
  w.visible = false;
  return {};
}

Result<void> ChromiumBackend::show(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  ChromiumWindow& w = **win;
  if (w.visible) return {};
  // Shown before it is mapped: the focus its page reports as it comes up is the shown window's.
  {
    std::lock_guard lock(shared_->mutex);
    w.visible = true;
  }
  if (w.x_window)
    if (auto r = shared_->x11->show(w.x_window, show_request(w)); !r) {
      std::lock_guard lock(shared_->mutex);
      w.visible = false;
      return r;
    }
  return {};
}

Result<void> ChromiumBackend::set_focus(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  if ((*win)->x_window) {
    if (!(*win)->visible) return {};
    return shared_->x11->activate((*win)->x_window);
  }
  auto r = call((*win)->browser, "Page.bringToFront", json::object(), (*win)->session);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> ChromiumBackend::center(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  auto outer = outer_size(label);
  if (!outer) return std::unexpected(outer.error());
  auto monitor = screen();
  if (!monitor) return std::unexpected(monitor.error());
  const auto& area = monitor->work_area;
  PhysicalPosition p{area.position.x + (static_cast<std::int32_t>(area.size.width) - static_cast<std::int32_t>(outer->width)) / 2,
                     area.position.y + (static_cast<std::int32_t>(area.size.height) - static_cast<std::int32_t>(outer->height)) / 2};
  return set_position(label, p);
}

// The window manager moves or resizes the window with the mouse from the press the page has
// just received. Headless there is no mouse: the request is accepted and changes nothing.
Result<void> ChromiumBackend::start_dragging(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  if (!(*win)->x_window) return {};
  return shared_->x11->begin_move_resize((*win)->x_window, std::nullopt);
}

Result<void> ChromiumBackend::start_resize_dragging(const std::string& label, ResizeDirection direction) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  if (!(*win)->x_window) return {};
  // The user may not resize a window that is not resizable, by its edges or otherwise.
  if (!(*win)->settings.resizable) return {};
  return shared_->x11->begin_move_resize((*win)->x_window, direction);
}

Result<void> ChromiumBackend::set_position(const std::string& label, PhysicalPosition position) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  if (!(*win)->visible && !shared_->options.headless) {
    (*win)->shown_bounds.position = position;
    return {};
  }
  if ((*win)->x_window) return shared_->x11->move((*win)->x_window, position);
  return set_bounds(**win, {{"left", position.x}, {"top", position.y}});
}

Result<void> ChromiumBackend::set_size(const std::string& label, PhysicalSize size) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  ChromiumWindow& w = **win;
  // The engine knows no minimum size: at least programmatic sizes keep to it.
  if (w.settings.min_inner_size) {
    double scale = scale_value();
    size.width = std::max<std::uint32_t>(size.width, static_cast<std::uint32_t>(std::lround(w.settings.min_inner_size->width * scale)));
    size.height = std::max<std::uint32_t>(size.height, static_cast<std::uint32_t>(std::lround(w.settings.min_inner_size->height * scale)));
  }
  PhysicalSize outer{size.width + w.frame.width, size.height + w.frame.height};
  if (w.x_window) {
    // A window the user may not resize is held at the size the program gives it.
    auto& x = *shared_->x11;
    if (auto r = x.set_size_limits(w.x_window, w.settings.resizable, min_physical(w), outer); !r) return r;
    if (!w.visible) w.shown_bounds.size = outer;
    return x.resize(w.x_window, outer);
  }
  if (!w.visible && !shared_->options.headless) {
    w.shown_bounds.size = outer;
    return {};
  }
  return set_bounds(w, {{"width", outer.width}, {"height", outer.height}});
}

Result<PhysicalSize> ChromiumBackend::inner_size(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  auto outer = outer_size(label);
  if (!outer) return std::unexpected(outer.error());
  std::lock_guard lock(shared_->mutex);
  // The page's own report is exact; the outer size less the frame covers the time before it.
  if ((*win)->inner && (*win)->visible) return *(*win)->inner;
  return PhysicalSize{outer->width - std::min(outer->width, (*win)->frame.width),
                      outer->height - std::min(outer->height, (*win)->frame.height)};
}

// The window's place and size with its frame; while hidden, where it will show again.
Result<PhysicalRect> ChromiumBackend::outer_rect(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  if (!(*win)->visible && !shared_->options.headless) return (*win)->shown_bounds;
  if ((*win)->x_window) return shared_->x11->frame_rect((*win)->x_window);
  auto bounds = get_bounds(**win);
  if (!bounds) return std::unexpected(bounds.error());
  return rect_of(*bounds);
}

Result<PhysicalSize> ChromiumBackend::outer_size(const std::string& label) {
  auto rect = outer_rect(label);
  if (!rect) return std::unexpected(rect.error());
  return rect->size;
}

Result<PhysicalPosition> ChromiumBackend::outer_position(const std::string& label) {
  auto rect = outer_rect(label);
  if (!rect) return std::unexpected(rect.error());
  return rect->position;
}

Result<double> ChromiumBackend::scale_factor(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  return scale_value();
}

// Under a display the flags are read from the window itself: what the window manager was
// asked and has done, not what the settings wished. Headless, the settings are all there is.
Result<bool> ChromiumBackend::is_visible(const std::string& label) {
  // A window still coming up is on no screen yet: nothing to wait for.
  if (starting_window(label)) return false;
  return x_flag(label, [](const XWindowFlags& f) { return f.managed_visible; },
                [](const ChromiumWindow& w) { return w.visible; });
}

Result<bool> ChromiumBackend::is_decorated(const std::string& label) {
  return x_flag(label, [](const XWindowFlags& f) { return f.decorated; },
                [](const ChromiumWindow& w) { return w.settings.decorations; });
}

Result<bool> ChromiumBackend::is_resizable(const std::string& label) {
  return x_flag(label, [](const XWindowFlags& f) { return f.resizable; },
                [](const ChromiumWindow& w) { return w.settings.resizable; });
}

Result<bool> ChromiumBackend::x_flag(const std::string& label, bool (*from_x)(const XWindowFlags&),
                                     bool (*from_settings)(const ChromiumWindow&)) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  if (!(*win)->x_window) return from_settings(**win);
  auto flags = shared_->x11->flags((*win)->x_window);
  if (!flags) return std::unexpected(flags.error());
  return from_x(*flags);
}

Result<bool> ChromiumBackend::is_focused(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  std::lock_guard lock(shared_->mutex);
  return (*win)->focused;
}

Result<std::optional<Monitor>> ChromiumBackend::current_monitor(const std::string& label) {
  auto rect = outer_rect(label);
  if (!rect) return std::unexpected(rect.error());
  return monitor_from_point(rect->position.x + rect->size.width / 2.0, rect->position.y + rect->size.height / 2.0);
}

Result<std::string> ChromiumBackend::native_handle(const std::string& label) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  if ((*win)->x_window) return "x11:" + std::to_string((*win)->x_window);
  return "chromium:" + std::to_string((*win)->browser->cdp->pid()) + ":" + std::to_string((*win)->window_id);
}

// One X screen is all the engine's display offers (Xvfb has no RandR outputs worth asking).
Result<std::vector<Monitor>> ChromiumBackend::monitors() {
  auto monitor = screen();
  if (!monitor) return std::unexpected(monitor.error());
  return std::vector<Monitor>{*monitor};
}

Result<std::optional<Monitor>> ChromiumBackend::monitor_from_point(double x, double y) {
  auto all = monitors();
  if (!all) return std::unexpected(all.error());
  for (const auto& m : *all)
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height))
      return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}

// The window itself, once its page is prepared: found among the browser's, given its settings
// and placed. Nothing here waits for the page, which may already be loading. Under a display a
// window whose X window is not found is no window: every operation on a window that came up
// reaches it through the window manager.
Result<void> ChromiumBackend::place_new_window(ChromiumWindow& win, const std::vector<XWindowId>& before) {
  if (shared_->x11)
    if (auto found = find_x_window(win, before); !found) return found;
  return place_window(win, win.first_bounds);
}

// The window's own X window: the browser's one window that no other program window claims
// and that was not there before this window was asked for.
Result<void> ChromiumBackend::find_x_window(ChromiumWindow& win, const std::vector<XWindowId>& before) {
  std::vector<XWindowId> known = before;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [label, other] : shared_->windows)
      if (other->x_window) known.push_back(other->x_window);
  }
  const auto& browser = win.browser;
  auto x = shared_->x11->find_new_window(browser->cdp->pid(), known, [&] { return !browser->cdp->alive(); });
  if (!x) return std::unexpected(x.error());
  std::lock_guard lock(shared_->mutex);
  win.x_window = *x;
  return {};
}

// The window manager's settings of the window's table: frame, size limits, layer, taskbar
// entry and icon, asked of the window manager once the browser's window exists.
Result<void> ChromiumBackend::apply_x_settings(ChromiumWindow& win, PhysicalSize client) {
  auto& x = *shared_->x11;
  const auto& s = win.settings;
  if (auto r = x.set_decorations(win.x_window, s.decorations); !r) return r;
  if (auto r = x.set_size_limits(win.x_window, s.resizable, min_physical(win), client); !r) return r;
  if (s.always_on_top)
    if (auto r = x.set_above(win.x_window, true); !r) return r;
  if (s.skip_taskbar)
    if (auto r = x.set_skip_taskbar(win.x_window, true); !r) return r;
  if (s.icon) x.set_icon(win.x_window, *s.icon);  // a window without its icon is still a window
  return {};
}

std::optional<PhysicalSize> ChromiumBackend::min_physical(const ChromiumWindow& win) const {
  if (!win.settings.min_inner_size) return std::nullopt;
  double scale = scale_value();
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(win.settings.min_inner_size->width * scale)),
                      static_cast<std::uint32_t>(std::lround(win.settings.min_inner_size->height * scale))};
}

XShowRequest ChromiumBackend::show_request(const ChromiumWindow& win) const {
  XShowRequest r;
  r.position = win.shown_bounds.position;
  r.iconic = win.minimized_hidden;
  r.maximized = win.maximized_hidden;
  r.above = win.settings.always_on_top;
  r.skip_taskbar = win.settings.skip_taskbar;
  r.take_focus = win.settings.focused;
  return r;
}

Result<void> ChromiumBackend::place_window(ChromiumWindow& win, const json& bounds) {
  const auto& s = win.settings;
  PhysicalRect want = rect_of(bounds);
  if (s.inner_size) {
    double scale = scale_value();
    want.size = {static_cast<std::uint32_t>(std::lround(s.inner_size->width * scale)) + win.frame.width,
                 static_cast<std::uint32_t>(std::lround(s.inner_size->height * scale)) + win.frame.height};
  }
  if (s.center || (!s.visible && !shared_->options.headless)) {
    if (auto m = screen()) {
      const auto& area = m->work_area;
      want.position = {area.position.x + (static_cast<std::int32_t>(area.size.width) - static_cast<std::int32_t>(want.size.width)) / 2,
                       area.position.y + (static_cast<std::int32_t>(area.size.height) - static_cast<std::int32_t>(want.size.height)) / 2};
    }
  }
  if (!win.x_window)
    return set_bounds(win, {{"left", want.position.x}, {"top", want.position.y},
                            {"width", want.size.width}, {"height", want.size.height}});
  auto& x = *shared_->x11;
  PhysicalSize client{want.size.width - std::min(want.size.width, win.frame.width),
                      want.size.height - std::min(want.size.height, win.frame.height)};
  if (auto r = x.resize(win.x_window, client); !r) return r;
  // Out of sight while the window manager learns the window's settings; a window to be seen
  // then shows once, finished, where it belongs.
  if (auto r = x.withdraw(win.x_window); !r) return r;
  win.shown_bounds = want;
  win.visible = false;
  if (auto r = apply_x_settings(win, client); !r) return r;
  if (!s.visible) return {};
  if (auto r = x.show(win.x_window, show_request(win)); !r) return r;
  win.visible = true;
  return {};
}

PhysicalRect ChromiumBackend::rect_of(const json& bounds) {
  PhysicalRect r;
  auto at = [&](std::string_view key) { return integer_member(bounds, key).value_or(0); };
  r.position = {static_cast<std::int32_t>(at("left")), static_cast<std::int32_t>(at("top"))};
  r.size = {static_cast<std::uint32_t>(std::max(0L, at("width"))), static_cast<std::uint32_t>(std::max(0L, at("height")))};
  return r;
}

Result<json> ChromiumBackend::get_bounds(ChromiumWindow& win) {
  auto r = call(win.browser, "Browser.getWindowBounds", {{"windowId", win.window_id}});
  if (!r) return std::unexpected(r.error());
  return object_member(*r, "bounds");
}

Result<void> ChromiumBackend::set_bounds(ChromiumWindow& win, json bounds) {
  auto r = call(win.browser, "Browser.setWindowBounds", {{"windowId", win.window_id}, {"bounds", std::move(bounds)}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The window manager carries a state change out after the engine has answered: wait (briefly)
// until the engine reports the new state, so that a query right after sees it.
Result<void> ChromiumBackend::set_state(ChromiumWindow& win, const std::string& state) {
  if (auto r = set_bounds(win, {{"windowState", state}}); !r) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < deadline) {
    auto bounds = get_bounds(win);
    if (!bounds) return std::unexpected(bounds.error());
    if (text_member(*bounds, "windowState") == state) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  return {};
}

// `state` is "minimized", "maximized", or the undoing of one of them ("unminimized",
// "unmaximized"), which leaves the other as it is: a maximised window brought back from the
// taskbar or the tray is still maximised.
Result<void> ChromiumBackend::change_state(const std::string& label, const std::string& state) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  ChromiumWindow& w = **win;
  if (!w.visible && !shared_->options.headless) {
    // A hidden window keeps the state as flags and takes it when shown.
    if (state == "minimized") w.minimized_hidden = true;
    else if (state == "maximized") w.maximized_hidden = true;
    else if (state == "unminimized") w.minimized_hidden = false;
    else w.maximized_hidden = false;
    return {};
  }
  if (w.x_window) {
    // Through the window manager, answered once the window shows the new state.
    auto& x = *shared_->x11;
    if (state == "minimized") return x.iconify(w.x_window);
    auto flags = x.flags(w.x_window);
    if (!flags) return std::unexpected(flags.error());
    if (state == "maximized") {
      if (!flags->maximized && !flags->minimized) {
        auto frame = x.frame_rect(w.x_window);
        auto client = x.client_rect(w.x_window);
        if (frame && client) w.before_maximized.emplace(*frame, client->size);
      }
      return x.set_maximized(w.x_window, true);
    }
    if (state == "unminimized") return flags->minimized ? x.deiconify(w.x_window) : Result<void>{};
    if (flags->minimized) return x.deiconify(w.x_window);
    return flags->maximized ? x.set_maximized(w.x_window, false) : Result<void>{};
  }
  auto bounds = get_bounds(w);
  if (!bounds) return std::unexpected(bounds.error());
  std::string now = text_member(*bounds, "windowState");
  if (state == "unminimized") return now == "minimized" ? set_state(w, "normal") : Result<void>{};
  if (state == "unmaximized") return now != "normal" ? set_state(w, "normal") : Result<void>{};
  if (now == state) return {};
  // A state change goes through normal, as the engine refuses minimised -> maximised directly.
  if (now != "normal")
    if (auto r = set_state(w, "normal"); !r) return r;
  return set_state(w, state);
}

Result<bool> ChromiumBackend::state_is(const std::string& label, const std::string& state) {
  auto win = window(label);
  if (!win) return std::unexpected(win.error());
  ChromiumWindow& w = **win;
  if (!w.visible && !shared_->options.headless)
    return state == "minimized" ? w.minimized_hidden : w.maximized_hidden;
  if (w.x_window) {
    auto flags = shared_->x11->flags(w.x_window);
    if (!flags) return std::unexpected(flags.error());
    return state == "minimized" ? flags->minimized : flags->maximized;
  }
  auto bounds = get_bounds(w);
  if (!bounds) return std::unexpected(bounds.error());
  return text_member(*bounds, "windowState") == state;
}

}  // namespace deskview::chromium
