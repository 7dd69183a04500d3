#pragma once
// The headless backend's records, shared by the backend (headless_backend.cpp) and the test
// driver (headless_driver.cpp): windows, webviews, tray icons, menus, monitors and notifications
// in memory, under one lock.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "deskview/testing/headless.h"
#include "deskview/os/icon_resource.h"

namespace deskview {

namespace headless {

inline constexpr double kDefaultWidth = 800;
inline constexpr double kDefaultHeight = 600;
inline constexpr std::uint32_t kFrame = 8;  // a decorated window's border on each side

inline std::uint32_t to_pixels(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  const double r = std::round(v);
  return r >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

inline double usable_scale(double s) { return std::isfinite(s) && s > 0 ? s : 1.0; }

inline bool contains(const Monitor& m, double x, double y) {
  return x >= m.position.x && y >= m.position.y && x < static_cast<double>(m.position.x) + m.size.width &&
         y < static_cast<double>(m.position.y) + m.size.height;
}

// A new entry after the current one; the entries a step back had left behind are dropped.
inline void record_navigation(HeadlessWindow& w, const std::string& url) {
  w.url = url;
  w.navigations.push_back(url);
  if (!w.history.empty()) w.history.resize(w.history_index + 1);
  w.history.push_back(url);
  w.history_index = w.history.size() - 1;
}

}  // namespace headless

struct HeadlessState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t generation = 0;
  EventSink* sink = nullptr;

  std::map<std::string, HeadlessWindow> windows;
  std::vector<std::string> order;
  std::map<std::string, HeadlessTray> trays;
  std::vector<Menu> menus;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
  // The system's own setting where it has one (Windows), else the common 32 pixels.
  std::pair<int, int> icon_metrics = os::system_icon_metrics().value_or(std::pair{32, 32});
  struct Failure {
    std::string error;
    int times;
  };
  std::map<std::string, Failure> failures;
  std::deque<FolderPickResult> folder_answers;
  std::vector<FolderPickRequest> folder_picks;
  std::vector<std::shared_ptr<std::promise<InvokeOutcome>>> unanswered;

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
    ++generation;
    changed.notify_all();
  }

  // With the lock held: the failure set up for `operation` (on this label first), used up.
  std::optional<Error> take_failure(const std::string& operation, const std::string& label = {}) {
    for (const std::string& key : {operation + ":" + label, operation}) {
      auto it = failures.find(key);
      if (it == failures.end()) continue;
      Error error{it->second.error};
      if (it->second.times > 0 && --it->second.times == 0) failures.erase(it);
      return error;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> monitor_at(double x, double y) const {
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (headless::contains(monitors[i], x, y)) return i;
    return std::nullopt;
  }

  void update_outer(HeadlessWindow& w) const {
    w.outer = w.inner;
    if (w.decorated) {
      w.outer.width += 2 * headless::kFrame;
      w.outer.height += 2 * headless::kFrame;
    }
  }

  PhysicalSize clamp_to_min(const HeadlessWindow& w, PhysicalSize size) const {
    if (const auto& min = w.settings.min_inner_size) {
      size.width = std::max(size.width, headless::to_pixels(min->width * w.scale));
      size.height = std::max(size.height, headless::to_pixels(min->height * w.scale));
    }
    return size;
  }

  // Moves a window onto the monitor `index` (keeping its logical size) and centres it there.
  void center_on(HeadlessWindow& w, std::size_t index) {
    const Monitor& m = monitors[index];
    const double scale = headless::usable_scale(m.scale_factor);
    if (scale != w.scale) {
      w.inner = {headless::to_pixels(w.inner.width / w.scale * scale), headless::to_pixels(w.inner.height / w.scale * scale)};
      w.scale = scale;
      update_outer(w);
    }
    w.position = {static_cast<std::int32_t>(m.work_area.position.x +
                                            (static_cast<std::int64_t>(m.work_area.size.width) - w.outer.width) / 2),
                  static_cast<std::int32_t>(m.work_area.position.y +
                                            (static_cast<std::int64_t>(m.work_area.size.height) - w.outer.height) / 2)};
    w.monitor = index;
  }
};

}  // namespace deskview
