// What the page's scripts report through their bindings (see page_scripts.h): the bridge's calls
// of the program's commands, answered in the calling document; the bridge's window.open; and the
// shell's reports of the window (focus, a navigation its guard stopped, the page's size, a
// transparent window's outline).
#include <cmath>
#include <cstdio>

#include "chromium_backend.h"
#include "deskview/page_call.h"
#include "page_scripts.h"

namespace deskview::chromium {

void ProtocolEvents::binding_called(const Shared& shared, const BrowserRef& browser, const json& params,
                                    const std::string& session) {
  std::string name = text_member(params, "name");
  long context = integer_member(params, "executionContextId").value_or(0);
  std::string label, frame_url;
  bool top_session = false;
  std::shared_ptr<ChromiumWindow> window;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->sessions.find(session);
    if (it == shared->sessions.end()) return;
    label = it->second.label;
    top_session = it->second.top;
    auto frame = it->second.context_frames.find(context);
    if (frame != it->second.context_frames.end()) {
      auto url = it->second.frame_urls.find(frame->second);
      if (url != it->second.frame_urls.end()) frame_url = url->second;
    }
    if (auto w = shared->windows.find(label); w != shared->windows.end()) window = w->second;
  }
  EventSink* sink = shared->sink;
  if (!sink) return;
  std::string payload = text_member(params, "payload");
  if (name == kWindowBinding) {
    if (!top_session || !window) return;
    return window_report(shared, *sink, label, window, session, context, payload);
  }
  if (name == kOpenBinding) {
    auto request = decode_page_call(payload);
    if (!request || !request->args.is_object()) return;
    const auto url = request->args.find("url"), features = request->args.find("features");
    if (url == request->args.end() || !url->is_string()) return;
    sink->new_window(label, url->get<std::string>(),
                     features != request->args.end() && features->is_string() ? features->get<std::string>() : "");
    return;
  }
  if (name != kInvokeBinding) return;
  auto answer = [browser, session, context](std::int64_t id) {
    return [browser, session, context, id](bool ok, json value) {
      std::string expression = "window.__DESKVIEW_RESOLVE__(" + std::to_string(id) + "," + (ok ? "true" : "false") +
                               "," + value.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
      send(browser, "Runtime.evaluate", {{"expression", expression}, {"contextId", context}}, session);
    };
  };
  auto call = decode_page_call(payload);
  if (!call) {
    // A text that names no call is no call of the bridge's: there is nobody to answer.
    if (call.error().id) answer(*call.error().id)(false, json(call.error().text));
    return;
  }
  sink->invoke(label, frame_url, std::move(call->command), std::move(call->args), answer(call->id));
}

// A report of the top document's shell scripts: "f:" focus, "n:" a navigation the guard stopped,
// "r:" the page's size, "s:" a transparent window's outline.
void ProtocolEvents::window_report(const Shared& shared, EventSink& sink, const std::string& label,
                                   const std::shared_ptr<ChromiumWindow>& window, const std::string& session,
                                   long context, const std::string& payload) {
  if (payload.rfind("f:", 0) == 0) {
    bool gained = payload == "f:1";
    {
      std::lock_guard lock(shared->mutex);
      // A hidden window is in nobody's foreground, whatever its page was given back (the engine
      // refocuses the page when its close prompt goes, after the window was hidden).
      if (gained && !window->visible) return;
      if (window->focused == gained) return;
      window->focused = gained;
    }
    sink.window_event(label, WindowEvent::focus(gained));
  } else if (payload.rfind("n:", 0) == 0) {
    // Only the top document's own guard reports; it has already cancelled the navigation.
    {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(session);
      if (it == shared->sessions.end()) return;
      auto frame = it->second.context_frames.find(context);
      if (frame == it->second.context_frames.end() || frame->second != it->second.target_id) return;
    }
    std::string url = payload.substr(2);
    std::weak_ptr<ChromiumShared> weak = shared;
    ask_navigation_filter(sink, label, url, [weak, window, url](bool allow) {
      if (auto keep = weak.lock(); keep && allow) begin_navigation(keep, window, url);
    });
  } else if (payload.rfind("r:", 0) == 0) {
    unsigned w = 0, h = 0;
    if (std::sscanf(payload.c_str(), "r:%ux%u", &w, &h) != 2) return;
    double scale = shared->options.device_scale_factor > 0 ? shared->options.device_scale_factor : 1.0;
    PhysicalSize size{static_cast<std::uint32_t>(std::lround(w * scale)), static_cast<std::uint32_t>(std::lround(h * scale))};
    {
      std::lock_guard lock(shared->mutex);
      if (window->inner == size) return;
      bool first = !window->inner.has_value();
      window->inner = size;
      if (first) return;
    }
    WindowEvent resized = WindowEvent::focus(false);
    resized.kind = WindowEvent::Kind::resized;
    sink.window_event(label, resized);
  } else if (payload.rfind("s:", 0) == 0) {
    XWindowId x_window = 0;
    {
      std::lock_guard lock(shared->mutex);
      if (window->settings.transparent) x_window = window->x_window;
    }
    if (!x_window || !shared->x11) return;
    json boxes = json::parse(payload.substr(2), nullptr, false);
    if (!boxes.is_array()) return;
    std::vector<X11Windows::ShapeBox> shape;
    for (const auto& b : boxes) {
      if (!b.is_array() || b.size() != 5) return;
      for (const auto& v : b)
        if (!v.is_number_integer()) return;
      shape.push_back({b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>(), b[4].get<int>()});
    }
    shared->x11->set_shape(x_window, shape);
  }
}

}  // namespace deskview::chromium
