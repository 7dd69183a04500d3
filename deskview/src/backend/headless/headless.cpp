// The headless backend: windows, webviews, tray icons, menus, monitors and notifications as
// records in memory. Every operation runs at once under one lock; the program's filters are
// called without it, so that they may query the backend again.
#include "deskview/testing/headless.h"

#include "deskview/page_call.h"
#include "deskview/os/icon_resource.h"
#include "trace.h"

#include <chrono>
#include <iostream>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>

namespace deskview {

namespace {
// Logical size used when the settings name none; at scale 2 it becomes 1600x1200 pixels.
constexpr double kDefaultWidth = 800;
constexpr double kDefaultHeight = 600;
constexpr std::uint32_t kFrame = 8;  // a decorated window's border on each side

// NaN, infinities, zero and negatives all give 0; the rest round to nearest and saturate at the
// uint32 maximum, so 799.5 gives 800 and 1e12 gives 4294967295.
std::uint32_t to_pixels(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  const double r = std::round(v);
  return r >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

// A monitor scale of zero, below zero or not finite counts as 1.
double usable_scale(double s) { return std::isfinite(s) && s > 0 ? s : 1.0; }

// Half-open on the right and bottom: with monitors side by side at x 0 and 1920, x = 1920 belongs
// to the second. The sums are done in double so position plus size cannot overflow.
bool contains(const Monitor& m, double x, double y) {
  return x >= m.position.x && y >= m.position.y && x < static_cast<double>(m.position.x) + m.size.width &&
         y < static_cast<double>(m.position.y) + m.size.height;
}
}  // namespace

// Shared by the backend and its driver through one shared_ptr; every field is read and written
// under `mutex`.
struct HeadlessState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Bumped by every change; wait_for compares it to notice that something happened while it was
  // not watching.
  std::uint64_t generation = 0;
  // Set by start, cleared by shutdown; driver methods copy it under the lock and call it after
  // releasing the lock.
  EventSink* sink = nullptr;

  std::map<std::string, HeadlessWindow> windows;
  // Labels in creation order, which the sorted map does not keep; window_labels and lose_engine
  // report this order.
  std::vector<std::string> order;
  std::map<std::string, HeadlessTray> trays;
  std::vector<Menu> menus;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
  // The system's own setting where it has one (Windows), else the common 32 pixels.
  std::pair<int, int> icon_metrics = os::system_icon_metrics().value_or(std::pair{32, 32});
  // `times` is how many more calls fail; a negative count is never used up, since take_failure
  // only counts down above zero.
  struct Failure {
    std::string error;
    int times;
  };
  std::map<std::string, Failure> failures;
  std::deque<FolderPickResult> folder_answers;
  std::vector<FolderPickRequest> folder_picks;
  // Promises held only so their futures stay pending instead of reporting a broken promise.
  std::vector<std::shared_ptr<std::promise<InvokeOutcome>>> unanswered;

  // One 1920x1080 monitor at the origin, its work area 40 pixels short at the bottom, marked
  // primary.
  HeadlessState() {
    Monitor m;
    m.name = "headless-1";
    m.size = {1920, 1080};
    m.work_area = {{0, 0}, {1920, 1040}};
    monitors.push_back(m);
    primary = 0;
  }

  // With the lock held.
  void touch() {
    // Every change wakes all wait_for callers, which then re-run their predicates.
    ++generation;
    changed.notify_all();
  }

  // With the lock held: the failure set up for `operation` (on this label first), used up.
  std::optional<Error> take_failure(const std::string& operation, const std::string& label = {}) {
    // The labelled key wins: fail("show:main") hits only "main", fail("show") hits every window.
    // Operations without a label look up "operation:" first, then the plain name.
    for (const std::string& key : {operation + ":" + label, operation}) {
      auto it = failures.find(key);
      if (it == failures.end()) continue;
      Error error{it->second.error};
      // With times 2 the operation fails twice and the entry is then erased; a negative count
      // keeps failing.
      if (it->second.times > 0 && --it->second.times == 0) failures.erase(it);
      return error;
    }
    return std::nullopt;
  }

  // Where monitors overlap, the first in the list wins.
  std::optional<std::size_t> monitor_at(double x, double y) const {
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (contains(monitors[i], x, y)) return i;
    return std::nullopt;
  }

  // Only decorated windows get the frame: an 800x600 inner size gives 816x616 outer.
  void update_outer(HeadlessWindow& w) const {
    w.outer = w.inner;
    if (w.decorated) {
      w.outer.width += 2 * kFrame;
      w.outer.height += 2 * kFrame;
    }
  }

  // The minimum is logical, so it is scaled first: a minimum width of 400 at scale 1.5 makes any
  // width under 600 pixels become 600.
  PhysicalSize clamp_to_min(const HeadlessWindow& w, PhysicalSize size) const {
    if (const auto& min = w.settings.min_inner_size) {
      size.width = std::max(size.width, to_pixels(min->width * w.scale));
      size.height = std::max(size.height, to_pixels(min->height * w.scale));
    }
    return size;
  }

  // Moves a window onto the monitor `index` (keeping its logical size) and centres it there.
  void center_on(HeadlessWindow& w, std::size_t index) {
    const Monitor& m = monitors[index];
    const double scale = usable_scale(m.scale_factor);
    // Rescaling keeps the logical size: 1600 pixels at scale 2 moved to a scale-1 monitor become
    // 800.
    if (scale != w.scale) {
      w.inner = {to_pixels(w.inner.width / w.scale * scale), to_pixels(w.inner.height / w.scale * scale)};
      w.scale = scale;
      update_outer(w);
    }
    // Offsets are signed 64-bit so a window wider than the work area goes to a negative position
    // instead of wrapping. An 816x616 window in the default 1920x1040 work area lands at (552,
    // 212).
    w.position = {static_cast<std::int32_t>(m.work_area.position.x +
                                            (static_cast<std::int64_t>(m.work_area.size.width) - w.outer.width) / 2),
                  static_cast<std::int32_t>(m.work_area.position.y +
                                            (static_cast<std::int64_t>(m.work_area.size.height) - w.outer.height) / 2)};
    w.monitor = index;
  }
};

namespace {

// A new entry after the current one; the entries a step back had left behind are dropped.
void record_navigation(HeadlessWindow& w, const std::string& url) {
  w.url = url;
  w.navigations.push_back(url);
  // With history [a, b, c] and index 1 after a step back, navigating to d gives [a, b, d] at index
  // 2. The emptiness check keeps the first entry from being preceded by a blank one.
  if (!w.history.empty()) w.history.resize(w.history_index + 1);
  w.history.push_back(url);
  w.history_index = w.history.size() - 1;
}

// Every operation consults the scripted failures first and the window's existence second, so a
// set-up failure wins even for an unknown label.
class HeadlessBackendImpl final : public Backend {
 public:
  explicit HeadlessBackendImpl(std::shared_ptr<HeadlessState> state) : s_(std::move(state)) {}

  std::string name() const override { return "headless"; }

  Result<void> start(EventSink& sink) override {
    std::lock_guard lock(s_->mutex);
    // A failed start leaves no sink, so the driver's events are dropped or answered at once.
    if (auto f = s_->take_failure("start")) return std::unexpected(*f);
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
      // A duplicate label is refused with the existing window left as it was.
      if (auto f = s_->take_failure("create_window", settings.label)) return std::unexpected(*f);
      if (s_->windows.contains(settings.label))
        return make_error("a headless window with the label " + settings.label + " already exists");
      HeadlessWindow w;
      w.settings = settings;
      w.decorated = settings.decorations;
      w.resizable = settings.resizable;
      w.visible = settings.visible;
      // An invisible window never starts focused, whatever the settings say.
      w.focused = settings.visible && settings.focused;
      w.url = "about:blank";
      std::optional<std::size_t> monitor = s_->primary;
      // A primary index left out of range by set_monitors counts as no monitor: scale 1, default
      // position, no centring.
      if (monitor && *monitor >= s_->monitors.size()) monitor.reset();
      w.scale = monitor ? usable_scale(s_->monitors[*monitor].scale_factor) : 1.0;
      const LogicalSize logical = settings.inner_size.value_or(LogicalSize{kDefaultWidth, kDefaultHeight});
      // The logical size is turned into pixels at the monitor's scale before the minimum is
      // applied.
      w.inner = s_->clamp_to_min(w, {to_pixels(logical.width * w.scale), to_pixels(logical.height * w.scale)});
      s_->update_outer(w);
      if (monitor) {
        w.monitor = monitor;
        // An uncentred window sits at the work area's top-left corner.
        w.position = s_->monitors[*monitor].work_area.position;
        if (settings.center) s_->center_on(w, *monitor);
      }
      // The window exists before its first navigation, so a filter that refuses the first URL
      // leaves it at about:blank and create_window still succeeds.
      s_->windows.emplace(settings.label, std::move(w));
      s_->order.push_back(settings.label);
      s_->touch();
    }
    // The first page is a navigation like any other: the filter sees it.
    return navigate_checked(settings.label, first_url);
  }

  Result<void> destroy_window(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("destroy_window", label)) return std::unexpected(*f);
    // The saved pre-maximize geometry goes too, so a window later created under the same label
    // cannot restore to it.
    if (!s_->windows.erase(label)) return missing(label);
    std::erase(s_->order, label);
    restore_.erase(label);
    s_->touch();
    return {};
  }

  Result<void> show(const std::string& label) override {
    return change("show", label, [](HeadlessWindow& w) { w.visible = true; });
  }
  Result<void> hide(const std::string& label) override {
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
    return change("maximize", label, [this, &label](HeadlessWindow& w) {
      // A second maximize keeps the geometry saved by the first.
      if (w.maximized) return;
      restore_[label] = {w.position, w.inner};
      w.maximized = true;
      // Without a known monitor only the flag changes; position and size stay.
      if (w.monitor && *w.monitor < s_->monitors.size()) {
        const auto& area = s_->monitors[*w.monitor].work_area;
        w.position = area.position;
        w.outer = area.size;
        // In the default 1920x1040 work area a decorated window gets inner 1904x1024 and outer
        // 1920x1040; a work area smaller than the frame gives 0.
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
      // With nothing saved only the flag is cleared.
      if (auto it = restore_.find(label); it != restore_.end()) {
        w.position = it->second.first;
        w.inner = it->second.second;
        s_->update_outer(w);
        restore_.erase(it);
      }
    });
  }
  Result<void> set_focus(const std::string& label) override {
    return change("set_focus", label, [this, &label](HeadlessWindow& w) {
      // Focus is exclusive: every other window loses it.
      for (auto& [other, record] : s_->windows)
        if (other != label) record.focused = false;
      w.focused = true;
    });
  }
  Result<void> center(const std::string& label) override {
    return change("center", label, [this](HeadlessWindow& w) {
      // Centring uses the primary monitor, not the window's own; with no usable primary the call
      // still succeeds and changes nothing.
      if (s_->primary && *s_->primary < s_->monitors.size()) s_->center_on(w, *s_->primary);
    });
  }
  Result<void> start_dragging(const std::string& label) override {
    return change("start_dragging", label, [](HeadlessWindow& w) { ++w.drags; });
  }
  Result<void> start_resize_dragging(const std::string& label, ResizeDirection direction) override {
    return change("start_resize_dragging", label, [direction](HeadlessWindow& w) { w.resize_drags.push_back(direction); });
  }
  Result<void> set_position(const std::string& label, PhysicalPosition position) override {
    return change("set_position", label, [this, position](HeadlessWindow& w) {
      w.position = position;
      // The monitor is the one under the outer rectangle's centre. At (1900, 0) with an 816x616
      // window the centre is (2308, 308), off the default monitor, so the window has none and
      // keeps its scale. The pixel size is never rescaled here.
      w.monitor = s_->monitor_at(position.x + w.outer.width / 2.0, position.y + w.outer.height / 2.0);
      if (w.monitor) w.scale = usable_scale(s_->monitors[*w.monitor].scale_factor);
    });
  }
  Result<void> set_size(const std::string& label, PhysicalSize size) override {
    return change("set_size", label, [this, size](HeadlessWindow& w) {
      // Sizes below the minimum are raised to it; there is no maximum.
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
      if (!w.monitor || *w.monitor >= s_->monitors.size()) return std::nullopt;
      return s_->monitors[*w.monitor];
    });
  }
  Result<std::string> native_handle(const std::string& label) override {
    // A made-up handle, "headless:" followed by the label, that identifies nothing outside this
    // backend.
    return query("native_handle", label, [&label](const HeadlessWindow&) { return "headless:" + label; });
  }

  Result<void> add_resource_filter(const std::string& label, const std::string& uri_pattern) override {
    return change("add_resource_filter", label,
                  [&uri_pattern](HeadlessWindow& w) { w.resource_filters.push_back(uri_pattern); });
  }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    {
      std::lock_guard lock(s_->mutex);
      // Only here is a "navigate" failure consumed, since navigate_checked checks none; the first
      // page of create_window is never failed this way.
      if (auto f = s_->take_failure("navigate", label)) return std::unexpected(*f);
    }
    return navigate_checked(label, url);
  }
  Result<std::string> url(const std::string& label) override {
    return query("url", label, [](const HeadlessWindow& w) { return w.url; });
  }
  Result<void> eval(const std::string& label, std::string script) override {
    // The lambda runs before change returns, so moving out of the captured reference is fine.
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
    // A missing or out-of-range primary is an empty answer, not an error.
    if (!s_->primary || *s_->primary >= s_->monitors.size()) return std::optional<Monitor>();
    return std::optional<Monitor>(s_->monitors[*s_->primary]);
  }
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
    std::lock_guard lock(s_->mutex);
    if (auto f = s_->take_failure("monitor_from_point")) return std::unexpected(*f);
    auto index = s_->monitor_at(x, y);
    if (!index) return std::optional<Monitor>();
    return std::optional<Monitor>(s_->monitors[*index]);
  }
  // The only query with no failure hook.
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
    // The request is recorded before the failure check, so failed picks show up in folder_picks
    // too.
    s_->folder_picks.push_back({owner_handle, start, title, ok_label});
    s_->touch();
    // A failure set up by name is a dialog that could not be shown.
    if (auto f = s_->take_failure("pick_folder", owner_handle))
      return std::unexpected(FolderPickFailure{FolderPickFailure::Step::show, *f});
    // With nothing scripted, each pick returns a default-constructed FolderPick.
    if (s_->folder_answers.empty()) return FolderPick{};
    // Scripted answers are used first in, first out, one per pick.
    auto answer = std::move(s_->folder_answers.front());
    s_->folder_answers.pop_front();
    return answer;
  }

 private:
  static std::unexpected<Error> missing(const std::string& label) {
    return make_error("headless window not found: " + label);
  }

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
  Result<void> navigate_checked(const std::string& label, const std::string& url) {
    // The filter is copied out under the lock and called without it, so it may call the backend
    // again without deadlocking on the non-recursive mutex.
    NavigationFilter filter;
    {
      std::lock_guard lock(s_->mutex);
      auto it = s_->windows.find(label);
      if (it == s_->windows.end()) return missing(label);
      filter = it->second.settings.on_navigation;
    }
    if (filter) {
      auto parsed = parse_url(url);
      // A URL that does not parse counts as refused, and refusal is still a success.
      if (!parsed || !filter(*parsed)) return {};  // cancelled: the page stays
    }
    // The window is looked up again because it may have been destroyed while the filter ran.
    std::lock_guard lock(s_->mutex);
    auto it = s_->windows.find(label);
    if (it == s_->windows.end()) return missing(label);
    record_navigation(it->second, url);
    s_->touch();
    return {};
  }

  std::shared_ptr<HeadlessState> s_;
  // Kept outside the shared state and guarded by no lock; only the backend's own calls use it.
  std::map<std::string, std::pair<PhysicalPosition, PhysicalSize>> restore_;  // main thread only
};

}  // namespace

// --- driver -------------------------------------------------------------------------------------

HeadlessDriver::HeadlessDriver(std::shared_ptr<HeadlessState> state) : state_(std::move(state)) {}

namespace {
// The pointer is read under the lock but used after it is released, so the sink is always called
// unlocked.
EventSink* sink_of(HeadlessState& s) {
  std::lock_guard lock(s.mutex);
  return s.sink;
}
}  // namespace

std::future<InvokeOutcome> HeadlessDriver::invoke(const std::string& label, const std::string& page_url,
                                                  const std::string& command, nlohmann::json args) {
  // The promise is shared because the completion callback may be copied and run later, on any
  // thread.
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  EventSink* sink = sink_of(*state_);
  if (!sink) {
    // Before start, or after shutdown, the call fails at once.
    promise->set_value({false, "headless backend not started"});
    return future;
  }
  sink->invoke(label, page_url, command, std::move(args), [promise, state = state_](bool ok, nlohmann::json value) {
    promise->set_value({ok, std::move(value)});
    // The touch comes after the value is set, so a wait_for predicate that checks the future sees
    // it ready.
    std::lock_guard lock(state->mutex);
    state->touch();
  });
  return future;
}

std::future<PageResponse> HeadlessDriver::request(const std::string& label, const std::string& method,
                                                  const std::string& url) {
  auto promise = std::make_shared<std::promise<PageResponse>>();
  auto future = promise->get_future();
  EventSink* sink = sink_of(*state_);
  // A URL the program does not intercept gets an unanswered response without asking anyone.
  if (!sink || !sink->intercepts(label, url)) {
    promise->set_value({});
    return future;
  }
  sink->resource_request(label, EngineRequest{method, url, false},
                         [promise](std::optional<WebResourceResponse> response) {
                           PageResponse answer;
                           if (response) {
                             answer.answered = true;
                             answer.response = std::move(*response);
                           }
                           promise->set_value(std::move(answer));
                         });
  return future;
}

void HeadlessDriver::close_request(const std::string& label) {
  // The program's answer is dropped: a close request alone changes no record.
  if (EventSink* sink = sink_of(*state_)) sink->close_requested(label, [](bool) {});
}

void HeadlessDriver::focus(const std::string& label, bool gained) {
  EventSink* sink = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->windows.find(label); it != state_->windows.end()) {
      // Gaining focus takes it from every other window; losing it clears only this one. An unknown
      // label still touches and still sends the event.
      if (gained)
        for (auto& [other, record] : state_->windows) record.focused = false;
      it->second.focused = gained;
    }
    state_->touch();
    sink = state_->sink;
  }
  if (sink) sink->window_event(label, WindowEvent::focus(gained));
}

void HeadlessDriver::tray_event(const TrayIconEvent& event) {
  if (EventSink* sink = sink_of(*state_)) sink->tray_event(event);
}

void HeadlessDriver::menu_event(const std::string& tray_id, const std::string& item_id) {
  if (EventSink* sink = sink_of(*state_)) sink->menu_event(tray_id, MenuEvent{item_id});
}

std::future<PermissionAnswer> HeadlessDriver::permission(const std::string& label, PermissionKind kind) {
  auto promise = std::make_shared<std::promise<PermissionAnswer>>();
  auto future = promise->get_future();
  EventSink* sink = sink_of(*state_);
  if (!sink) {
    // With no sink the engine's own handling applies.
    promise->set_value(PermissionAnswer::default_handling);
    return future;
  }
  sink->permission(label, kind, [promise](PermissionAnswer answer) { promise->set_value(answer); });
  return future;
}

std::future<bool> HeadlessDriver::navigation(const std::string& label, const std::string& url) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  EventSink* sink = sink_of(*state_);
  if (!sink) {
    // With no sink every navigation is refused.
    promise->set_value(false);
    return future;
  }
  sink->navigation(label, url, [promise, state = state_, label, url](bool allow) {
    if (allow) {
      // An allowed navigation of the page takes the webview there, as an engine would.
      std::lock_guard lock(state->mutex);
      if (auto it = state->windows.find(label); it != state->windows.end()) record_navigation(it->second, url);
      state->touch();
    }
    promise->set_value(allow);
  });
  return future;
}

void HeadlessDriver::new_window(const std::string& label, const std::string& url) {
  if (EventSink* sink = sink_of(*state_)) sink->new_window(label, url, "");
}

std::future<InvokeOutcome> HeadlessDriver::invoke_text(const std::string& label, const std::string& page_url,
                                                       const std::string& text) {
  // A decoding error that carries an id is answered with its text as a failed outcome; one without
  // an id is never answered.
  auto call = decode_page_call(text);
  if (call) return invoke(label, page_url, call->command, std::move(call->args));
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  if (call.error().id) {
    promise->set_value({false, nlohmann::json(call.error().text)});
  } else {
    // A text that names no call is answered by nobody (the page's bridge never sends one): the
    // future stays pending, as the page's promise would.
    std::lock_guard lock(state_->mutex);
    state_->unanswered.push_back(std::move(promise));
  }
  return future;
}

std::future<bool> HeadlessDriver::history_back(const std::string& label) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  std::string previous;
  EventSink* sink = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->windows.find(label);
    sink = state_->sink;
    // Refused at once for an unknown window, at the first entry, or when not started.
    if (it == state_->windows.end() || it->second.history_index == 0 || !sink) {
      promise->set_value(false);
      return future;
    }
    previous = it->second.history[it->second.history_index - 1];
  }
  // On allow, the index steps back and the URL is reloaded; the history itself is kept, so the
  // entries ahead remain until the next record_navigation truncates them.
  sink->navigation(label, previous, [promise, state = state_, label, previous](bool allow) {
    if (allow) {
      std::lock_guard lock(state->mutex);
      // Checked again, since the window or its history may have changed while the program decided.
      if (auto it = state->windows.find(label); it != state->windows.end() && it->second.history_index > 0) {
        --it->second.history_index;
        it->second.url = previous;
        it->second.navigations.push_back(previous);
      }
      state->touch();
    }
    promise->set_value(allow);
  });
  return future;
}

void HeadlessDriver::lose_engine() {
  EventSink* sink = nullptr;
  std::vector<std::string> labels;
  {
    std::lock_guard lock(state_->mutex);
    sink = state_->sink;
    labels = state_->order;
  }
  // With no windows there is nothing to report, so no event is sent.
  if (sink && !labels.empty()) sink->engine_lost(std::move(labels));
}

std::future<bool> HeadlessDriver::redirected_navigation(const std::string& label, const std::string& url,
                                                        const std::string& to) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  EventSink* sink = sink_of(*state_);
  if (!sink) {
    promise->set_value(false);
    return future;
  }
  // Both the original URL and its target must be allowed; a first refusal answers false without
  // asking about the target, and only the target is recorded.
  sink->navigation(label, url, [promise, sink, state = state_, label, to](bool allow) {
    if (!allow) return promise->set_value(false);
    sink->navigation(label, to, [promise, state, label, to](bool allow_target) {
      if (allow_target) {
        std::lock_guard lock(state->mutex);
        if (auto it = state->windows.find(label); it != state->windows.end()) record_navigation(it->second, to);
        state->touch();
      }
      promise->set_value(allow_target);
    });
  });
  return future;
}

void HeadlessDriver::crash_page(const std::string& label) {
  std::string url;
  EventSink* sink = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return;
    url = it->second.url;
    sink = state_->sink;
  }
  if (!sink) return;
  // A reload: the page is loaded again where it was, with no new history entry.
  sink->navigation(label, url, [state = state_, label, url](bool allow) {
    std::lock_guard lock(state->mutex);
    // A reload adds to `navigations` only; the history and its index stay. The touch happens even
    // when the reload is refused.
    if (auto it = state->windows.find(label); allow && it != state->windows.end()) {
      it->second.url = url;
      it->second.navigations.push_back(url);
    }
    state->touch();
  });
}

void HeadlessDriver::lose_window(const std::string& label, const std::string& why) {
  // `why` becomes the error's text.
  if (EventSink* sink = sink_of(*state_)) sink->window_lost(label, Error{why});
}

void HeadlessDriver::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(state_->mutex);
  state_->monitors = std::move(monitors);
  state_->primary = primary;
  for (auto& [label, w] : state_->windows)
    if (w.monitor && *w.monitor >= state_->monitors.size()) w.monitor.reset();
  state_->touch();
}

void HeadlessDriver::set_icon_metrics(int width, int height) {
  std::lock_guard lock(state_->mutex);
  // Changes no generation, so wait_for is not woken.
  state_->icon_metrics = {width, height};
}

void HeadlessDriver::fail(const std::string& operation, std::string error, int times) {
  std::lock_guard lock(state_->mutex);
  // Zero removes the entry under exactly this key, "op" or "op:label". Any other count replaces
  // what was set before.
  if (times == 0) {
    state_->failures.erase(operation);
    return;
  }
  state_->failures[operation] = {std::move(error), times};
}

void HeadlessDriver::script_folder_pick(FolderPickResult answer) {
  std::lock_guard lock(state_->mutex);
  state_->folder_answers.push_back(std::move(answer));
}

// Returns a copy taken under the lock, so later changes do not show in it.
std::optional<HeadlessWindow> HeadlessDriver::window(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessDriver::window_labels() const {
  std::lock_guard lock(state_->mutex);
  return state_->order;
}

std::optional<HeadlessTray> HeadlessDriver::tray(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->trays.find(id);
  if (it == state_->trays.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::string>> HeadlessDriver::notifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications;
}

std::vector<Menu> HeadlessDriver::menus() const {
  std::lock_guard lock(state_->mutex);
  return state_->menus;
}

std::vector<std::filesystem::path> HeadlessDriver::folder_pick_starts() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::filesystem::path> starts;
  for (const auto& pick : state_->folder_picks) starts.push_back(pick.start);
  return starts;
}

std::vector<FolderPickRequest> HeadlessDriver::folder_picks() const {
  std::lock_guard lock(state_->mutex);
  return state_->folder_picks;
}

// The generation is noted before the predicate runs, so a change made while it ran ends the wait
// at once instead of being missed. The predicate runs unlocked so it can use the driver's queries.
// At the deadline it runs one last time and decides; a zero or negative timeout gives exactly two
// checks.
bool HeadlessDriver::wait_for(const std::function<bool()>& predicate, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(state_->mutex);
  while (true) {
    const std::uint64_t seen = state_->generation;
    lock.unlock();
    if (predicate()) return true;
    lock.lock();
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->generation != seen; })) {
      lock.unlock();
      return predicate();
    }
  }
}

// The backend and the driver share one state, so the driver sees everything the backend records;
// tracing wraps only the backend.
std::pair<std::unique_ptr<Backend>, HeadlessDriver> make_headless_backend() {
  auto state = std::make_shared<HeadlessState>();
  std::unique_ptr<Backend> backend = std::make_unique<HeadlessBackendImpl>(state);
  if (headless_trace_wanted()) backend = with_trace(std::move(backend), std::cerr);
  return {std::move(backend), HeadlessDriver(state)};
}

}  // namespace deskview
