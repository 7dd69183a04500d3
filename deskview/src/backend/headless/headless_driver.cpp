// The test driver of the headless backend (HeadlessDriver): it plays what a page, a user or the
// engine would do (page calls, requests, navigations, clicks, a lost engine) and reads the
// records back.
#include "deskview/page_call.h"
#include "headless_state.h"

namespace deskview {

using headless::record_navigation;

// Stands in for a page, a user and the engine against the same HeadlessState as the backend. Most
// calls read the started sink under the lock, then call it unlocked, returning a future that the
// sink's callback fulfils; callbacks that allow a navigation lock again and write it into the
// window's record. Other calls edit the records directly (focus, monitors, icon metrics, failures,
// scripted folder answers), and the readers return copies taken under the lock. wait_for blocks a
// test until a predicate holds, waking on each touch of the generation counter.
HeadlessDriver::HeadlessDriver(std::shared_ptr<HeadlessState> state) : state_(std::move(state)) {}

namespace {
// Only a snapshot: the pointer is used after the lock is released and may already have been
// cleared by shutdown.
EventSink* sink_of(HeadlessState& s) {
  std::lock_guard lock(s.mutex);
  return s.sink;
}

// What a driver call answers when the backend has not started: there is no one to ask.
template <class T>
std::future<T> answered(T value) {
  // A future that is ready at once, for calls made before a sink exists.
  std::promise<T> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

// Puts a navigation of the page to the window's filter; an allowed one takes the webview there, as
// an engine would.
void go_if_allowed(EventSink& sink, const std::shared_ptr<HeadlessState>& state, const std::string& label,
                   const std::string& url, std::shared_ptr<std::promise<bool>> promise) {
  // The callback may run later, so it holds the shared state and copies of label and url; the
  // window is looked up again in case it has gone, and the promise is set only after the record is
  // written.
  sink.navigation(label, url, [promise, state, label, url](bool allow) {
    if (allow) {
      std::lock_guard lock(state->mutex);
      if (auto it = state->windows.find(label); it != state->windows.end()) record_navigation(it->second, url);
      state->touch();
    }
    promise->set_value(allow);
  });
}
}  // namespace

std::future<InvokeOutcome> HeadlessDriver::invoke(const std::string& label, const std::string& page_url,
                                                  const std::string& command, nlohmann::json args) {
  EventSink* sink = sink_of(*state_);
  // Before start the call is answered as failed with a message instead of reaching any handler.
  if (!sink) return answered(InvokeOutcome{false, "headless backend not started"});
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  // The value is set before touch, so a test waiting on the future may wake before wait_for does.
  sink->invoke(label, page_url, command, std::move(args), [promise, state = state_](bool ok, nlohmann::json value) {
    promise->set_value({ok, std::move(value)});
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
  // With no sink, or a URL the sink does not intercept, the answer is a default PageResponse and
  // resource_request is never called.
  if (!sink || !sink->intercepts(label, url)) {
    promise->set_value({});
    return future;
  }
  sink->resource_request(label, EngineRequest{method, url, false},
                         [promise](std::optional<WebResourceResponse> response) {
                           PageResponse answer;
                           // An empty response leaves answered at its default, as an unhandled
                           // request.
                           if (response) {
                             answer.answered = true;
                             answer.response = std::move(*response);
                           }
                           promise->set_value(std::move(answer));
                         });
  return future;
}

void HeadlessDriver::close_request(const std::string& label) {
  // The reply is ignored; the driver never closes the window itself.
  if (EventSink* sink = sink_of(*state_)) sink->close_requested(label, [](bool) {});
}

void HeadlessDriver::focus(const std::string& label, bool gained) {
  EventSink* sink = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->windows.find(label); it != state_->windows.end()) {
      // Gaining focus clears it everywhere else; losing focus touches only this window. An unknown
      // label changes no record but the event is still sent.
      if (gained)
        for (auto& [other, record] : state_->windows) record.focused = false;
      it->second.focused = gained;
    }
    state_->touch();
    sink = state_->sink;
  }
  // The event goes out after the lock is released, so handlers may query the backend.
  if (sink) sink->window_event(label, WindowEvent::focus(gained));
}

void HeadlessDriver::tray_event(const TrayIconEvent& event) {
  if (EventSink* sink = sink_of(*state_)) sink->tray_event(event);
}

void HeadlessDriver::menu_event(const std::string& tray_id, const std::string& item_id) {
  if (EventSink* sink = sink_of(*state_)) sink->menu_event(tray_id, MenuEvent{item_id});
}

std::future<PermissionAnswer> HeadlessDriver::permission(const std::string& label, PermissionKind kind) {
  EventSink* sink = sink_of(*state_);
  // Before start the answer is default_handling, without asking anyone.
  if (!sink) return answered(PermissionAnswer::default_handling);
  auto promise = std::make_shared<std::promise<PermissionAnswer>>();
  auto future = promise->get_future();
  sink->permission(label, kind, [promise](PermissionAnswer answer) { promise->set_value(answer); });
  return future;
}

std::future<bool> HeadlessDriver::navigation(const std::string& label, const std::string& url) {
  EventSink* sink = sink_of(*state_);
  // Before start the navigation counts as refused and nothing is recorded.
  if (!sink) return answered(false);
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  go_if_allowed(*sink, state_, label, url, std::move(promise));
  return future;
}

void HeadlessDriver::new_window(const std::string& label, const std::string& url) {
  if (EventSink* sink = sink_of(*state_)) sink->new_window(label, url, "");
}

std::future<InvokeOutcome> HeadlessDriver::invoke_text(const std::string& label, const std::string& page_url,
                                                       const std::string& text) {
  // A decode error that has an id is answered as failed with its text; one without an id is left
  // pending.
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
    // Holding the promise in the state keeps the future pending instead of broken while the state
    // lives.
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
    // No window, no earlier entry, or no sink: the answer is false and the filter is not asked.
    if (it == state_->windows.end() || it->second.history_index == 0 || !sink) {
      promise->set_value(false);
      return future;
    }
    previous = it->second.history[it->second.history_index - 1];
  }
  sink->navigation(label, previous, [promise, state = state_, label, previous](bool allow) {
    if (allow) {
      std::lock_guard lock(state->mutex);
      // history_index is checked again because the record may have changed meanwhile; stepping
      // back keeps the entries ahead, which the next record_navigation then drops.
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
    // A copy in creation order is passed on; nothing is sent when there are no windows.
    labels = state_->order;
  }
  if (sink && !labels.empty()) sink->engine_lost(std::move(labels));
}

std::future<bool> HeadlessDriver::redirected_navigation(const std::string& label, const std::string& url,
                                                        const std::string& to) {
  EventSink* sink = sink_of(*state_);
  if (!sink) return answered(false);
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  // The redirect's target is put to the filter as a navigation of its own, once the first is allowed.
  sink->navigation(label, url, [promise, sink, state = state_, label, to](bool allow) {
    // A refused first URL answers false; the target is never asked and nothing is recorded.
    if (!allow) return promise->set_value(false);
    // The same promise is passed on, so the future carries the target's answer.
    go_if_allowed(*sink, state, label, to, promise);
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
    if (auto it = state->windows.find(label); allow && it != state->windows.end()) {
      it->second.url = url;
      it->second.navigations.push_back(url);
    }
    // touch runs whether or not the reload was allowed.
    state->touch();
  });
}

void HeadlessDriver::lose_window(const std::string& label, const std::string& why) {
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
  // No touch, so waiters are not woken by this change.
  state_->icon_metrics = {width, height};
}

void HeadlessDriver::fail(const std::string& operation, std::string error, int times) {
  std::lock_guard lock(state_->mutex);
  // Zero removes the failure; a positive count fails that many calls, e.g. 2 makes two calls fail
  // and the third succeed; a negative count is never decremented, so it fails every call.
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

bool HeadlessDriver::wait_for(const std::function<bool()>& predicate, int timeout_ms) const {
  // The generation is read before the predicate runs, so a touch that happens during the check is
  // not missed; the predicate runs unlocked so it may call the locking readers, and after the
  // deadline it gets one final try.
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

}  // namespace deskview
