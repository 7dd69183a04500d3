/*
 * Stands in for the state the backend builds after attaching to a page: a window entry under
 * "main", a session entry under "S1" that points back to the same label, target and browser, and
 * the browser's label set. deliver hands each event to a ProtocolEvents made over that shared
 * state, so what one event changes in the maps is what the next event sees. RecordingSink answers
 * every request before it returns, with a refusal or the default, and keeps a bounded log of what
 * arrived.
 */
#pragma once
// The backend's handlers of engine events without an engine: one window ("main") whose page has a
// top session "S1" (frame "F1" in execution context 1, at the local app origin), a browser that is
// already gone (whatever the handlers send is answered with an error at once), and a sink that
// records what reaches the framework.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chromium_backend.h"

namespace deskview::chromium::testing {

class RecordingSink final : public EventSink {
 public:
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void window_event(const std::string& label, WindowEvent event) override {
    note("window_event " + label + " " + std::to_string(static_cast<int>(event.kind)));
  }
  void close_requested(const std::string& label, std::function<void(bool)> reply) override {
    note("close_requested " + label);
    // Replies at once rather than storing the callback, so no request is left without an answer.
    reply(false);
  }
  void invoke(const std::string& label, const std::string& frame_url, std::string command, nlohmann::json,
              std::function<void(bool, nlohmann::json)> reply) override {
    note("invoke " + label + " " + frame_url + " " + command);
    reply(true, nullptr);
  }
  void resource_request(const std::string& label, EngineRequest request,
                        std::function<void(std::optional<WebResourceResponse>)> reply) override {
    note("resource_request " + label + " " + request.method + " " + request.url);
    reply(std::nullopt);
  }
  // Claims every request of any label and URL, so paused requests reach resource_request and get
  // recorded.
  bool intercepts(const std::string&, const std::string&) const override { return true; }
  bool allows_navigation(const std::string&, const std::string&) override { return false; }
  void navigation(const std::string& label, const std::string& url, std::function<void(bool)> reply) override {
    note("navigation " + label + " " + url);
    reply(false);
  }
  void new_window(const std::string& label, const std::string& url, const std::string& features) override {
    note("new_window " + label + " " + url + " " + features);
  }
  void permission(const std::string& label, PermissionKind, std::function<void(PermissionAnswer)> reply) override {
    note("permission " + label);
    reply(PermissionAnswer::default_handling);
  }
  void tray_event(const TrayIconEvent&) override {}
  void menu_event(const std::string&, const MenuEvent&) override {}
  void engine_lost(std::vector<std::string>) override { note("engine_lost"); }
  void window_lost(const std::string& label, Error) override { note("window_lost " + label); }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    // Past 64 notes, later ones are dropped, so seen().back() only shows the latest event while
    // fewer than 64 have arrived.
    if (seen_.size() < 64) seen_.push_back(std::move(what));
  }
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

struct EventsFixture {
  Shared shared = std::make_shared<ChromiumShared>();
  BrowserRef browser = std::make_shared<ChromiumBrowser>();
  RecordingSink sink;

  EventsFixture() {
    shared->sink = &sink;
    auto window = std::make_shared<ChromiumWindow>();
    window->browser = browser;
    window->target_id = "F1";
    window->session = "S1";
    window->url = "https://deskview.localhost/index.html";
    shared->windows["main"] = window;
    ChromiumSession session;
    session.label = "main";
    session.target_id = "F1";
    session.top = true;
    session.browser = browser;
    // Context 1 maps to frame F1, whose URL is the window's, so a binding call with
    // executionContextId 1 resolves to that frame and URL.
    session.frame_urls["F1"] = window->url;
    session.context_frames[1] = "F1";
    shared->sessions["S1"] = std::move(session);
    browser->labels.insert("main");
  }
  // Cleared before sink is destroyed, so shared never points at a sink that no longer exists.
  ~EventsFixture() { shared->sink = nullptr; }

  void deliver(const std::string& method, const json& params, const std::string& session) {
    // A new ProtocolEvents on each call; only shared and browser carry state between calls.
    ProtocolEvents(shared, browser)(method, params, session);
  }
};

}  // namespace deskview::chromium::testing
