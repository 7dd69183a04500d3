// The headless backend: every operation runs at once on the records, under their lock; the
// program's filters are called without it, so that they may query the backend again.
#include <iostream>

#include "deskview/page_call.h"
#include "headless_state.h"
#include "trace.h"

namespace deskview {

namespace {

using headless::kDefaultHeight;
using headless::kDefaultWidth;
using headless::kFrame;
using headless::record_navigation;
using headless::to_pixels;
using headless::usable_scale;

// Implements Backend on in-memory records of windows, trays, menus, notifications and monitors,
// kept in a HeadlessState that is shared with HeadlessDriver. Each operation takes the state's
// mutex, first uses up any failure the driver set up for that operation (and label), then reads or
// edits the records and calls touch so that the driver's waiters wake. The change and query
// helpers carry this pattern for per-window calls. Navigation alone releases the lock to ask the
// sink's filter and then locks again. Until start stores a sink, or after shutdown clears it,
// navigations are recorded without being asked of any filter.
class HeadlessBackendImpl final : public Backend {
 public:
  explicit HeadlessBackendImpl(std::shared_ptr<HeadlessState> state) : s_(std::move(state)) {}

  std::string name() const override { return "headless"; }

  Result<void> start(EventSink& sink) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("start")) return std::unexpected(*f);
    // The sink is kept as a plain pointer, so it must stay alive until shutdown clears it; the
    // driver reads this same pointer to forward its events.
    s_->sink = &sink;
    s_->touch();
    return {};
  }

  void shutdown() override {
    std::lock_guard lock(s_->mutex);
    s_->sink = nullptr;
    s_->touch();
  }

  Result<void> create_window(const WindowSettings& settings, const std::string& first_url) override {
    {
      std::lock_guard lock(s_->mutex);
      // take_failure tries the key "create_window:<label>" before the bare operation name, so a
      // failure aimed at one label takes precedence over a general one.
      if (auto f = s_->take_failure("create_window", settings.label)) return std::unexpected(*f);
      // A duplicate label is rejected before any record is touched, so the existing window keeps
      // its state.
      if (s_->windows.contains(settings.label))
        return make_error("a headless window with the label " + settings.label + " already exists");
      HeadlessWindow w;
      w.settings = settings;
      w.decorated = settings.decorations;
      w.resizable = settings.resizable;
      w.visible = settings.visible;
      // A window created hidden never starts focused, whatever the settings ask.
      w.focused = settings.visible && settings.focused;
      // The real first URL is set by navigate_checked below; if the filter cancels it, the window
      // stays on about:blank.
      w.url = "about:blank";
      std::optional<std::size_t> monitor = s_->primary;
      // A primary index past the end of the monitor list counts as no monitor: scale falls back to
      // 1.0 and the position is left at its default.
      if (monitor && *monitor >= s_->monitors.size()) monitor.reset();
      w.scale = monitor ? usable_scale(s_->monitors[*monitor].scale_factor) : 1.0;
      const LogicalSize logical = settings.inner_size.value_or(LogicalSize{kDefaultWidth, kDefaultHeight});
      // Example: with no inner_size on a monitor of scale 1.5, 800x600 logical becomes 1200x900
      // pixels, then is raised to min_inner_size scaled by the same factor.
      w.inner = s_->clamp_to_min(w, {to_pixels(logical.width * w.scale), to_pixels(logical.height * w.scale)});
      // For a decorated window this adds the 8-pixel frame on each side, so 1200x900 inner gives
      // 1216x916 outer.
      s_->update_outer(w);
      if (monitor) {
        w.monitor = monitor;
        // Placed at the work area's top-left corner; centring, if asked, then overrides this
        // position.
        w.position = s_->monitors[*monitor].work_area.position;
        if (settings.center) s_->center_on(w, *monitor);
      }
      s_->windows.emplace(settings.label, std::move(w));
      // order keeps creation order for window_labels and lose_engine, since the map itself is
      // sorted by label.
      s_->order.push_back(settings.label);
      s_->touch();
    }
    // The first page is a navigation like any other: the filter sees it.
    return navigate_checked(settings.label, first_url);
  }

  Result<void> destroy_window(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("destroy_window", label)) return std::unexpected(*f);
    // erase returns how many entries went, so zero means an unknown label, reported only after the
    // failure check.
    if (!s_->windows.erase(label)) return missing(label);
    std::erase(s_->order, label);
    // Dropping the saved geometry keeps a later window with the same label from restoring to this
    // one's position and size.
    restore_.erase(label);
    s_->touch();
    return {};
  }

  Result<void> show(const std::string& label) override {
    return change("show", label, [](HeadlessWindow& w) { w.visible = true; });
  }
  Result<void> hide(const std::string& label) override {
    // Hiding also drops focus, matching create_window's rule that an invisible window is not
    // focused.
    return change("hide", label, [](HeadlessWindow& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  Result<void> minimize(const std::string& label) override {
    return change("minimize", label, [](HeadlessWindow& w) {
      w.minimized = true;
      w.focused = false;
    });
  }
  Result<void> unminimize(const std::string& label) override {
    return change("unminimize", label, [](HeadlessWindow& w) { w.minimized = false; });
  }
  Result<void> maximize(const std::string& label) override {
    // label is captured by reference; it is used only while change runs the lambda synchronously.
    return change("maximize", label, [this, &label](HeadlessWindow& w) {
      // A second maximize changes nothing, so the geometry saved by the first one is kept for
      // unmaximize.
      if (w.maximized) return;
      restore_[label] = {w.position, w.inner};
      w.maximized = true;
      // Without a known monitor only the flag changes. Example: a decorated window on a 1920x1040
      // work area gets outer 1920x1040 and inner 1904x1024; the comparisons keep the subtraction
      // from wrapping when the area is no larger than the frame.
      if (w.monitor && *w.monitor < s_->monitors.size()) {
        const auto& area = s_->monitors[*w.monitor].work_area;
        w.position = area.position;
        w.outer = area.size;
        const std::uint32_t frame = w.decorated ? 2 * kFrame : 0;
        w.inner = {area.size.width > frame ? area.size.width - frame : 0,
                   area.size.height > frame ? area.size.height - frame : 0};
      }
    });
  }
  Result<void> unmaximize(const std::string& label) override {
    return change("unmaximize", label, [this, &label](HeadlessWindow& w) {
      if (!w.maximized) return;
      w.maximized = false;
      // With no saved geometry, unmaximize only clears the flag.
      if (auto it = restore_.find(label); it != restore_.end()) {
        w.position = it->second.first;
        w.inner = it->second.second;
        // Outer size is recomputed from the restored inner size and the current decoration.
        s_->update_outer(w);
        restore_.erase(it);
      }
    });
  }
  Result<void> set_focus(const std::string& label) override {
    return change("set_focus", label, [this, &label](HeadlessWindow& w) {
      // Every other window loses focus; this one gains it even when hidden or minimized.
      for (auto& [other, record] : s_->windows)
        if (other != label) record.focused = false;
      w.focused = true;
    });
  }
  Result<void> center(const std::string& label) override {
    return change("center", label, [this](HeadlessWindow& w) {
      // With no primary monitor, or a stale index, the call still succeeds and the window is left
      // where it is.
      if (s_->primary && *s_->primary < s_->monitors.size()) s_->center_on(w, *s_->primary);
    });
  }
  Result<void> start_dragging(const std::string& label) override {
    // Drags are only counted; no geometry changes.
    return change("start_dragging", label, [](HeadlessWindow& w) { ++w.drags; });
  }
  Result<void> start_resize_dragging(const std::string& label, ResizeDirection direction) override {
    return change("start_resize_dragging", label, [direction](HeadlessWindow& w) { w.resize_drags.push_back(direction); });
  }
  Result<void> set_position(const std::string& label, PhysicalPosition position) override {
    return change("set_position", label, [this, position](HeadlessWindow& w) {
      w.position = position;
      // The monitor is chosen by the outer rectangle's centre. Example: position (2000,100) with
      // outer 1216x916 gives centre (2608,558), which lies on no default monitor, so monitor
      // becomes empty and the scale is kept.
      w.monitor = s_->monitor_at(position.x + w.outer.width / 2.0, position.y + w.outer.height / 2.0);
      // Unlike center_on, the pixel size stays the same when the scale changes.
      if (w.monitor) w.scale = usable_scale(s_->monitors[*w.monitor].scale_factor);
    });
  }
  Result<void> set_size(const std::string& label, PhysicalSize size) override {
    return change("set_size", label, [this, size](HeadlessWindow& w) {
      // The minimum is converted with the window's current scale.
      w.inner = s_->clamp_to_min(w, size);
      s_->update_outer(w);
    });
  }

  Result<PhysicalSize> inner_size(const std::string& label) override {
    return query("inner_size", label, [](const HeadlessWindow& w) { return w.inner; });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    return query("outer_size", label, [](const HeadlessWindow& w) { return w.outer; });
  }
  Result<PhysicalPosition> outer_position(const std::string& label) override {
    return query("outer_position", label, [](const HeadlessWindow& w) { return w.position; });
  }
  Result<double> scale_factor(const std::string& label) override {
    return query("scale_factor", label, [](const HeadlessWindow& w) { return w.scale; });
  }
  Result<bool> is_maximized(const std::string& label) override {
    return query("is_maximized", label, [](const HeadlessWindow& w) { return w.maximized; });
  }
  Result<bool> is_minimized(const std::string& label) override {
    return query("is_minimized", label, [](const HeadlessWindow& w) { return w.minimized; });
  }
  Result<bool> is_visible(const std::string& label) override {
    return query("is_visible", label, [](const HeadlessWindow& w) { return w.visible; });
  }
  Result<bool> is_decorated(const std::string& label) override {
    return query("is_decorated", label, [](const HeadlessWindow& w) { return w.decorated; });
  }
  Result<bool> is_resizable(const std::string& label) override {
    return query("is_resizable", label, [](const HeadlessWindow& w) { return w.resizable; });
  }
  Result<bool> is_focused(const std::string& label) override {
    return query("is_focused", label, [](const HeadlessWindow& w) { return w.focused; });
  }
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    return query("current_monitor", label, [this](const HeadlessWindow& w) -> std::optional<Monitor> {
      // An index past the end of the list is answered as no monitor rather than read.
      if (!w.monitor || *w.monitor >= s_->monitors.size()) return std::nullopt;
      return s_->monitors[*w.monitor];
    });
  }
  Result<std::string> native_handle(const std::string& label) override {
    // The handle is made-up text built from the label; no native window exists.
    return query("native_handle", label, [&label](const HeadlessWindow&) { return "headless:" + label; });
  }

  Result<void> add_resource_filter(const std::string& label, const std::string& uri_pattern) override {
    // Patterns are only stored on the record; whether a request is intercepted is decided by the
    // sink.
    return change("add_resource_filter", label,
                  [&uri_pattern](HeadlessWindow& w) { w.resource_filters.push_back(uri_pattern); });
  }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    {
      std::lock_guard lock(s_->mutex);
      // The lock is released before navigate_checked because the filter must be called without it.
      if (auto f = s_->take_failure("navigate", label)) return std::unexpected(*f);
    }
    return navigate_checked(label, url);
  }
  Result<std::string> url(const std::string& label) override {
    return query("url", label, [](const HeadlessWindow& w) { return w.url; });
  }
  Result<void> eval(const std::string& label, std::string script) override {
    // The by-value script is moved into the record; the lambda captures the parameter by
    // reference.
    return change("eval", label, [&script](HeadlessWindow& w) { w.evaluated.push_back(std::move(script)); });
  }

  Result<std::vector<Monitor>> monitors() override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("monitors")) return std::unexpected(*f);
    return s_->monitors;
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("primary_monitor")) return std::unexpected(*f);
    // A missing or out-of-range primary yields an empty optional, not an error.
    if (!s_->primary || *s_->primary >= s_->monitors.size()) return std::optional<Monitor>();
    return std::optional<Monitor>(s_->monitors[*s_->primary]);
  }
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("monitor_from_point")) return std::unexpected(*f);
    // The first monitor containing the point wins; ranges are half-open, so a point on a right or
    // bottom edge belongs to the neighbour.
    auto index = s_->monitor_at(x, y);
    if (!index) return std::optional<Monitor>();
    return std::optional<Monitor>(s_->monitors[*index]);
  }
  // This call has no failure hook and always answers.
  std::pair<int, int> icon_metrics() override {
    std::lock_guard lock(s_->mutex);
    return s_->icon_metrics;
  }

  Result<void> create_menu(const Menu& menu) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("create_menu")) return std::unexpected(*f);
    s_->menus.push_back(menu);
    s_->touch();
    return {};
  }
  Result<void> create_tray(const TraySettings& settings) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("create_tray", settings.id)) return std::unexpected(*f);
    if (s_->trays.contains(settings.id)) return make_error("a headless tray icon with the id " + settings.id + " already exists");
    s_->trays.emplace(settings.id, HeadlessTray{settings});
    s_->touch();
    return {};
  }

  Result<void> set_tray_menu(const std::string& id, const std::optional<Menu>& menu) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("set_tray_menu", id)) return std::unexpected(*f);
    auto it = s_->trays.find(id);
    // An unknown id is an error; an empty menu clears the tray's menu.
    if (it == s_->trays.end()) return make_error("no headless tray icon with the id " + id);
    it->second.settings.menu = menu;
    s_->touch();
    return {};
  }

  Result<void> show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("show_notification")) return std::unexpected(*f);
    s_->notifications.emplace_back(title, body);
    s_->touch();
    return {};
  }
  FolderPickResult pick_folder(const std::string& owner_handle, const std::filesystem::path& start,
                               const std::string& title, const std::string& ok_label) override {
    std::lock_guard lock(s_->mutex);
    // The request is recorded before the failure check, so a dialog that fails still shows up in
    // folder_picks.
    s_->folder_picks.push_back({owner_handle, start, title, ok_label});
    s_->touch();
    // A failure set up by name is a dialog that could not be shown.
    if (auto f = s_->take_failure("pick_folder", owner_handle))
      return std::unexpected(FolderPickFailure{FolderPickFailure::Step::show, *f});
    // With nothing scripted the answer is a default FolderPick; scripted answers are used first
    // in, first out.
    if (s_->folder_answers.empty()) return FolderPick{};
    auto answer = std::move(s_->folder_answers.front());
    s_->folder_answers.pop_front();
    return answer;
  }

 private:
  static std::unexpected<Error> missing(const std::string& label) {
    return make_error("headless window not found: " + label);
  }

  // f runs with the mutex held, so it must not call anything that takes that lock again; touch
  // runs only when f was applied.
  template <class F>
  Result<void> change(const char* operation, const std::string& label, F f) {
    std::lock_guard lock(s_->mutex);
    if (auto failure = s_->take_failure(operation, label)) return std::unexpected(*failure);
    auto it = s_->windows.find(label);
    if (it == s_->windows.end()) return missing(label);
    f(it->second);
    s_->touch();
    return {};
  }

  template <class F>
  auto query(const char* operation, const std::string& label, F f) -> Result<std::invoke_result_t<F, const HeadlessWindow&>> {
    std::lock_guard lock(s_->mutex);
    if (auto failure = s_->take_failure(operation, label)) return std::unexpected(*failure);
    auto it = s_->windows.find(label);
    if (it == s_->windows.end()) return missing(label);
    return f(it->second);
  }

  // Asks the window's navigation filter (on this, the main thread), then goes to the URL.
  // The program's navigation, asked of the framework's navigation filter at once, as the
  // backend's operations run on the main thread.
  Result<void> navigate_checked(const std::string& label, const std::string& url) {
    EventSink* sink = nullptr;
    {
      std::lock_guard lock(s_->mutex);
      // An unknown label fails here, before the filter is ever asked.
      if (!s_->windows.contains(label)) return missing(label);
      sink = s_->sink;
    }
    // The filter runs unlocked and may query the backend; a cancelled navigation still returns
    // success.
    if (sink && !sink->allows_navigation(label, url)) return {};  // cancelled: the page stays
    std::lock_guard lock(s_->mutex);
    // The window is looked up again because it may have been destroyed while the lock was
    // released.
    auto it = s_->windows.find(label);
    if (it == s_->windows.end()) return missing(label);
    // record_navigation drops any entries ahead of the current history position before appending.
    record_navigation(it->second, url);
    s_->touch();
    return {};
  }

  std::shared_ptr<HeadlessState> s_;
  std::map<std::string, std::pair<PhysicalPosition, PhysicalSize>> restore_;  // main thread only
};

}  // namespace

// The backend and the driver share one state, so what the driver does is visible to the backend
// and the reverse.
std::pair<std::unique_ptr<Backend>, HeadlessDriver> make_headless_backend() {
  auto state = std::make_shared<HeadlessState>();
  std::unique_ptr<Backend> backend = std::make_unique<HeadlessBackendImpl>(state);
  // Tracing wraps only the backend and writes to standard error; the driver still talks to the
  // unwrapped state.
  if (headless_trace_wanted()) backend = with_trace(std::move(backend), std::cerr);
  return {std::move(backend), HeadlessDriver(state)};
}

}  // namespace deskview
