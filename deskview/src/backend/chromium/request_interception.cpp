// The page's requests, each stopped by the interception: a top-level navigation passes the
// program's navigation filter first, and a request the program intercepts is answered from its
// reply; any other request goes on to the network. Here too: the permissions of the origin a
// window's top document shows, which the engine asks nobody for.
#include <cctype>

#include "chromium_backend.h"
#include "fulfil_message.h"

namespace deskview::chromium {

namespace {

std::string cdp_permission_setting(PermissionAnswer answer) {
  return answer == PermissionAnswer::allow ? "granted" : "denied";
}

// The engine's names for the framework's permission kinds.
const std::vector<std::pair<PermissionKind, std::vector<std::string>>>& permission_names() {
  static const std::vector<std::pair<PermissionKind, std::vector<std::string>>> names = {
      {PermissionKind::camera, {"camera"}},
      {PermissionKind::microphone, {"microphone"}},
      {PermissionKind::geolocation, {"geolocation"}},
      {PermissionKind::notifications, {"notifications"}},
      {PermissionKind::clipboard_read, {"clipboard-read"}},
      {PermissionKind::other,
       {"midi", "idle-detection", "window-management", "local-fonts", "accelerometer", "gyroscope", "magnetometer",
        "storage-access", "keyboard-lock", "pointer-lock"}},
  };
  return names;
}

// Where a redirect answer sends the engine, when that is an address of another scheme than the
// request's own kinds (a relative one, or one on http or https, is a request that stops again).
std::optional<std::string> redirect_elsewhere(const json& params) {
  const long status = integer_member(params, "responseStatusCode").value_or(0);
  if (status < 300 || status > 399) return std::nullopt;
  for (const auto& header : array_member(params, "responseHeaders")) {
    if (!header.is_object()) continue;
    std::string name = text_member(header, "name");
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "location") continue;
    const std::string location = text_member(header, "value");
    const auto colon = location.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string scheme = location.substr(0, colon);
    bool is_scheme = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') is_scheme = false;
    if (!is_scheme) return std::nullopt;
    std::string lower = scheme;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "http" || lower == "https") return std::nullopt;
    return location;
  }
  return std::nullopt;
}

}  // namespace

void ProtocolEvents::request_paused(const Shared& shared, const BrowserRef& browser, const json& params,
                                    const std::string& session) {
  std::string request_id = text_member(params, "requestId");
  const json& request = object_member(params, "request");
  EngineRequest engine;
  engine.method = text_member(request, "method");
  if (engine.method.empty()) engine.method = "GET";
  engine.url = text_member(request, "url");
  std::string label;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->refused_popups.contains(session)) {
      send(browser, "Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, session);
      return;
    }
    auto it = shared->sessions.find(session);
    if (it != shared->sessions.end()) {
      label = it->second.label;
      engine.is_main_frame_document = it->second.top && text_member(params, "resourceType") == "Document" &&
                                      text_member(params, "frameId") == it->second.target_id;
    }
  }
  auto go_on = [browser, session, request_id] {
    send(browser, "Fetch.continueRequest", {{"requestId", request_id}}, session);
  };
  auto fail = [browser, session, request_id] {
    send(browser, "Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}}, session);
  };
  if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
    // A document's answer. The top document's redirect to a page that makes no request is a
    // navigation the filter is asked about, as the page's own would be; one the engine could not
    // load at all leaves the current page where it is rather than the engine's error page, on
    // which the window's own controls answer nobody.
    if (label.empty() || !shared->sink) return go_on();
    auto elsewhere = redirect_elsewhere(params);
    // A frame's document sent to an address of another scheme would be handed to another
    // program (mailto:): refused, as its guard refuses the frame's own navigation there.
    if (!engine.is_main_frame_document) return elsewhere && text_member(params, "resourceType") == "Document" ? fail() : go_on();
    if (params.contains("responseErrorReason")) return fail();
    if (!elsewhere) return go_on();
    return ask_navigation_filter(*shared->sink, label, *elsewhere, [go_on, fail](bool allow) { allow ? go_on() : fail(); });
  }
  if (label.empty() || !shared->sink) return go_on();
  Shared keep = shared;
  auto answer = [keep, browser, session, request_id, label, engine, go_on]() {
    EventSink* sink = keep->sink;
    if (!sink || !sink->intercepts(label, engine.url)) return go_on();
    // The reply runs where the answer was made (the main thread) and writes the message there
    // at once, into the form the pipe carries: the reader thread never carries the body, and
    // the body goes to the pipe from the buffer it was decoded into.
    sink->resource_request(label, engine, [browser, session, request_id, go_on](std::optional<WebResourceResponse> response) {
      if (!response) return go_on();
      if (!browser->cdp) return;
      browser->cdp->send_prebuilt(fulfil_request_command(session, request_id, std::move(*response)));
    });
  };
  if (!engine.is_main_frame_document) return answer();
  // A refused top-level navigation fails as aborted: the engine then keeps the current page, and
  // the navigation is over: the next unload prompt is no longer its.
  std::weak_ptr<ChromiumShared> weak = shared;
  ask_navigation_filter(*shared->sink, label, engine.url, [answer, fail, weak, label](bool allow) {
    if (allow) return answer();
    if (auto keep = weak.lock()) {
      std::lock_guard lock(keep->mutex);
      if (auto win = keep->windows.find(label); win != keep->windows.end()) win->second->page_navigation.reset();
    }
    fail();
  });
}

// Every top-level navigation the engine reports, whichever way it comes (a request of the top
// document, a navigation the page's guard stopped, a step through the history at its prompt), is
// put to the framework's navigation filter here; the answer comes on the main thread.
void ProtocolEvents::ask_navigation_filter(EventSink& sink, const std::string& label, const std::string& url,
                                           std::function<void(bool allow)> reply) {
  sink.navigation(label, url, std::move(reply));
}

// The engine has no permission-request event: the window's answer for each kind is asked once
// per origin its top document shows and set on the engine as that origin's override. An answer
// of default leaves the engine's own handling alone.
void ProtocolEvents::ask_permissions(const Shared& shared, const BrowserRef& browser, const std::string& label,
                                     const std::string& origin) {
  if (!shared->sink) return;
  for (const auto& [kind, names] : permission_names()) {
    auto names_copy = names;
    shared->sink->permission(label, kind, [browser, origin, names_copy](PermissionAnswer answer) {
      if (answer == PermissionAnswer::default_handling) return;
      for (const auto& name : names_copy)
        send(browser, "Browser.setPermission",
             {{"permission", {{"name", name}}}, {"setting", cdp_permission_setting(answer)}, {"origin", origin}});
    });
  }
}

}  // namespace deskview::chromium
