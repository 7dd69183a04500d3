// What the backend reports, carried to the main loop and handed to the program.
#include <exception>

#include "app_shared.h"
#include "deskview/acl.h"
#include "deskview/origin.h"
#include "deskview/runtime.h"
#include "glob.h"
#include "texts.h"

namespace deskview {
namespace {

// Request args backed by memory: the handler's set_response is kept and read back by
// answer_request, and a second call replaces the first.
class MemoryRequestArgs final : public WebResourceRequestedArgs {
 public:
  MemoryRequestArgs(std::string uri, std::string method) : uri_(std::move(uri)), method_(std::move(method)) {}
  Result<std::string> uri() const override { return uri_; }
  Result<std::string> method() const override { return method_; }
  Result<void> set_response(WebResourceResponse response) override {
    response_ = std::move(response);
    return {};
  }
  std::optional<WebResourceResponse>& response() { return response_; }

 private:
  std::string uri_, method_;
  std::optional<WebResourceResponse> response_;
};

// Without a handler no pattern counts; an empty filter list covers nothing.
bool filter_covers(const WindowRecord& record, const std::string& url) {
  if (!record.resource_handler) return false;
  for (const auto& pattern : record.resource_filters)
    if (detail::glob_match(pattern, url)) return true;
  return false;
}

}  // namespace

// --- main-thread handlers -----------------------------------------------------------------------

void AppShared::dispatch_invoke(const std::string& label, const std::string& frame_url, std::string command,
                                nlohmann::json args, std::function<void(bool, nlohmann::json)> reply) {
  Responder responder(std::move(reply));
  // The call was posted, so its window may have been removed before this runs.
  if (!find_window(label)) {
    responder.reject(std::string(texts::kCallerNotWindow));
    return;
  }
  if (auto allowed = check_invoke(config.capabilities, command, CallerContext{label, label, frame_url}); !allowed) {
    responder.reject(allowed.error().display());
    return;
  }
  InvokeRequest request{command, std::move(args), detail::CoreAccess::window(shared_from_this(), label), label, responder};
  bool handled = false;
  if (invoke_handler) {
    try {
      // A true return marks the command handled; an exception becomes a rejection carrying its
      // message.
      handled = invoke_handler(request);
    } catch (const std::exception& e) {
      responder.reject(e.what());
      return;
    }
  }
  // No second reply is sent when the handler already answered, and a handled call that has not yet
  // answered is left to the handler.
  if (!handled && !responder.answered()) responder.reject(texts::command_not_found(command));
}

void AppShared::dispatch_window_event(const std::string& label, WindowEvent event) {
  // The record goes before the handler runs, so during a destroyed event find_window no longer
  // finds the window.
  if (event.kind == WindowEvent::Kind::destroyed) remove_window(label);
  if (!window_event_handler) return;
  Window window = detail::CoreAccess::window(shared_from_this(), label);
  window_event_handler(window, event);
}

void AppShared::dispatch_close_request(const std::string& label, const std::function<void(bool)>& reply) {
  // A window no longer known closes without asking the program.
  if (!find_window(label)) {
    reply(true);
    return;
  }
  WindowEvent event = WindowEvent::close_requested();
  if (window_event_handler) {
    Window window = detail::CoreAccess::window(shared_from_this(), label);
    // The event is passed by reference, so the handler can mark it prevented and keep the window
    // open.
    window_event_handler(window, event);
  }
  if (event.close_prevented()) {
    reply(false);
    return;
  }
  // Not refused: the window goes, and the program hears of it as any destroyed window.
  (void)backend->destroy_window(label);
  // Record removal and the reply come before the destroyed event, whose own remove_window then
  // finds nothing left.
  remove_window(label);
  reply(true);
  dispatch_window_event(label, WindowEvent{WindowEvent::Kind::destroyed});
}

void AppShared::dispatch_engine_lost(const std::vector<std::string>& labels) {
  for (const auto& label : labels) {
    // Windows already gone are skipped, so each remaining one gets exactly one destroyed event.
    if (!find_window(label)) continue;
    // The backend's records of the window go too (and with the last one, the dead process).
    (void)backend->destroy_window(label);
    dispatch_window_event(label, WindowEvent{WindowEvent::Kind::destroyed});
  }
  App app = detail::CoreAccess::app(shared_from_this());
  // With no handler the application ends with kEngineLostExitCode.
  if (engine_lost_handler)
    engine_lost_handler(app);
  else
    app.exit(kEngineLostExitCode);
}

void AppShared::dispatch_window_lost(const std::string& label, const Error& why) {
  // An unknown label triggers nothing, not even the fallback handlers.
  if (!find_window(label)) return;
  (void)backend->destroy_window(label);
  dispatch_window_event(label, WindowEvent{WindowEvent::Kind::destroyed});
  App app = detail::CoreAccess::app(shared_from_this());
  // Fallback order: the window-lost handler, then the engine-lost handler, then exiting with
  // kEngineLostExitCode.
  if (window_lost_handler)
    window_lost_handler(app, label, why);
  else if (engine_lost_handler)
    engine_lost_handler(app);
  else
    app.exit(kEngineLostExitCode);
}

// Runs on the main thread, as every webview event handler does.
std::optional<WebResourceResponse> AppShared::answer_request(const std::string& label, const EngineRequest& request) {
  const auto url = parse_url(request.url);
  // An unparsable URL is never answered here, and the local origin is served from the config
  // without any program handler.
  if (!url) return std::nullopt;
  if (is_local_origin_url(*url)) return local_origin_response(config, *url);
  // Filters and handler are read under the lock (the main thread may be adding a filter); the
  // handler then runs without it.
  WebResourceHandler handler;
  {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    if (it == windows.end() || !filter_covers(*it->second, request.url)) return std::nullopt;
    handler = it->second->resource_handler;
  }
  MemoryRequestArgs args(request.url, request.method);
  // A false return gives no response even if set_response was called; true without set_response
  // also yields none.
  auto handled = handler(args);
  if (!handled) return std::nullopt;
  return std::move(args.response());
}

// Makes the same choice answer_request makes, before any handler runs; the sink calls it directly
// from the backend's thread, hence the lock.
bool AppShared::intercepts(const std::string& label, const std::string& url) const {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  if (is_local_origin_url(*parsed)) return true;
  std::lock_guard lock(windows_mutex);
  auto it = windows.find(label);
  return it != windows.end() && filter_covers(*it->second, url);
}

// --- the sink: any thread in, main thread out ---------------------------------------------------

void CoreSink::window_event(const std::string& label, WindowEvent event) {
  app_->post([app = app_, label, event] { app->dispatch_window_event(label, event); });
}

void CoreSink::close_requested(const std::string& label, std::function<void(bool close)> reply) {
  app_->post([app = app_, label, reply = std::move(reply)] { app->dispatch_close_request(label, reply); });
}

void CoreSink::invoke(const std::string& label, const std::string& frame_url, std::string command,
                      nlohmann::json args, std::function<void(bool ok, nlohmann::json value)> reply) {
  {
    std::lock_guard lock(app_->queued_calls_mutex);
    // The count is per window label; an entry starts at zero on first use and stays in the map.
    std::size_t& queued = app_->queued_calls[label];
    // With a limit of N, the (N+1)th call made before the loop takes any of them up is refused at
    // once on the caller's thread.
    if (queued >= kMaxQueuedCalls) {
      reply(false, texts::too_many_calls(kMaxQueuedCalls));
      return;
    }
    ++queued;
  }
  app_->post([app = app_, label, frame_url, command = std::move(command), args = std::move(args),
              reply = std::move(reply)]() mutable {
    {
      std::lock_guard lock(app->queued_calls_mutex);
      // The decrement happens as the task starts, so a call already running no longer counts
      // against its window.
      --app->queued_calls[label];
    }
    app->dispatch_invoke(label, frame_url, std::move(command), std::move(args), std::move(reply));
  });
}

void CoreSink::resource_request(const std::string& label, EngineRequest request,
                                std::function<void(std::optional<WebResourceResponse>)> reply) {
  // Request handlers run on the main thread like every other webview event, so a program's
  // handler needs no lock; what the engine does with the answer afterwards (writing the protocol
  // message) is the backend's and stays off this thread.
  app_->post([app = app_, label, request = std::move(request), reply = std::move(reply)] {
    reply(app->answer_request(label, request));
  });
}

bool CoreSink::intercepts(const std::string& label, const std::string& url) const {
  return app_->intercepts(label, url);
}

// The navigation filter, for every backend: a window without one goes anywhere; a URL that does not
// parse goes nowhere; otherwise the program's filter decides.
bool CoreSink::allows_navigation(const std::string& label, const std::string& url) {
  auto record = app_->find_window(label);
  // An unknown window may not navigate, and an unparsable URL is refused whenever a filter exists.
  if (!record) return false;
  if (!record->settings.on_navigation) return true;
  const auto parsed = parse_url(url);
  return parsed && record->settings.on_navigation(*parsed);
}

void CoreSink::navigation(const std::string& label, const std::string& url, std::function<void(bool allow)> reply) {
  // Same check as allows_navigation, answered asynchronously from the main thread.
  app_->post([this, label, url, reply = std::move(reply)] { reply(allows_navigation(label, url)); });
}

void CoreSink::new_window(const std::string& label, const std::string& url, const std::string& features) {
  app_->post([app = app_, label, url, features] {
    // The only answer there is, is "deny": the filter is told, nothing ever opens.
    auto record = app->find_window(label);
    if (!record || !record->settings.on_new_window) return;
    // An unparsable URL never reaches the filter.
    if (const auto parsed = parse_url(url)) (void)record->settings.on_new_window(*parsed, features);
  });
}

void CoreSink::permission(const std::string& label, PermissionKind kind, std::function<void(PermissionAnswer)> reply) {
  app_->post([app = app_, label, kind, reply = std::move(reply)] {
    auto record = app->find_window(label);
    // Without a window or a permission handler, the engine's default handling is asked for.
    if (!record || !record->settings.on_permission) return reply(PermissionAnswer::default_handling);
    Window window = detail::CoreAccess::window(app->shared_from_this(), label);
    reply(record->settings.on_permission(window, kind));
  });
}

void CoreSink::tray_event(const TrayIconEvent& event) {
  app_->post([app = app_, event] {
    auto tray = app->find_tray(event.id);
    // Events for unknown trays or trays without a handler are dropped.
    if (!tray || !tray->settings.on_icon_event) return;
    App handle = detail::CoreAccess::app(app->shared_from_this());
    tray->settings.on_icon_event(handle, event);
  });
}

void CoreSink::engine_lost(std::vector<std::string> labels) {
  app_->post([app = app_, labels = std::move(labels)] { app->dispatch_engine_lost(labels); });
}

void CoreSink::window_lost(const std::string& label, Error why) {
  app_->post([app = app_, label, why = std::move(why)] { app->dispatch_window_lost(label, why); });
}

void CoreSink::menu_event(const std::string& tray_id, const MenuEvent& event) {
  app_->post([app = app_, tray_id, event] {
    auto tray = app->find_tray(tray_id);
    // Menu events follow the tray rule: an unknown tray id or a missing handler drops the event.
    if (!tray || !tray->settings.on_menu_event) return;
    App handle = detail::CoreAccess::app(app->shared_from_this());
    tray->settings.on_menu_event(handle, event);
  });
}

}  // namespace deskview
