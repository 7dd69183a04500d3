// The engine's events, as each browser's reader thread receives them: the browser's own (page
// targets coming and going) and those of each page's session (frames, scripts' contexts, loads),
// each method with its handler. The handlers of the other concerns (the unload guard, the
// interception, the bindings) live in their own files.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "chromium_backend.h"
#include "page_scripts.h"

namespace deskview::chromium {

namespace {

// The engine asks before it unloads a document only once the user has used it, and that prompt
// is how a user's close of the window is told from the page's own. A gesture is given to every
// top document for that, and spent in the same breath, so the page never holds one: what a
// gesture allows (full screen, a file chooser, a new window) stays the user's. A payment request
// for a method no payment application handles takes the gesture and fails at once, showing and
// fetching nothing. It runs in the backend's own world, where the page can replace nothing it
// calls. Payment requests exist only in a secure context where the page's permissions policy
// allows them; elsewhere the gesture stays unspent, as the close prompt needs it.
constexpr const char* kSpentGesture = R"JS((() => {
  try {
    new PaymentRequest([{ supportedMethods: 'deskview-none' }],
                       { total: { label: '', amount: { currency: 'XXX', value: '0' } } }).show().catch(() => {});
  } catch (error) {}
})())JS";

void give_spent_gesture(const BrowserRef& browser, const std::string& session, const std::string& frame) {
  send(browser, "Page.createIsolatedWorld", {{"frameId", frame}, {"worldName", kShellWorld}}, session,
       [browser, session](Result<json> world) {
         if (!world) return;
         const auto context = integer_member(*world, "executionContextId");
         if (!context) return;
         send(browser, "Runtime.evaluate", {{"expression", kSpentGesture}, {"userGesture", true}, {"contextId", *context}},
              session);
       });
}

// Sends `steps` in order on a paused target and lets it run once every answer is in, so that
// interception and bindings are active before its first request or script.
void prepare_then_run(const BrowserRef& browser, const std::string& session,
                      std::vector<std::pair<std::string, json>> steps) {
  auto left = std::make_shared<std::size_t>(steps.size());
  auto mutex = std::make_shared<std::mutex>();
  auto run = [browser, session, left, mutex](Result<json>) {
    std::lock_guard lock(*mutex);
    if (--*left == 0) send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
  };
  if (steps.empty()) {
    send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
    return;
  }
  for (auto& [method, params] : steps) send(browser, method, std::move(params), session, run);
}

// Whether a window of `browser` offers the engine's developer tools.
bool offers_devtools(const ChromiumShared& shared, const ChromiumBrowser& browser) {
  std::lock_guard lock(shared.mutex);
  return std::any_of(browser.labels.begin(), browser.labels.end(), [&](const std::string& label) {
    auto win = shared.windows.find(label);
    return win != shared.windows.end() && win->second->settings.devtools;
  });
}

}  // namespace

void ProtocolEvents::operator()(const std::string& method, const json& params, const std::string& session) const {
  using Table = std::unordered_map<std::string_view, Handler>;
  static const Table browser_events = {
      {"Target.attachedToTarget", &page_attached},
      {"Target.detachedFromTarget", &page_detached},
  };
  static const Table session_events = {
      {"Fetch.requestPaused", &request_paused},
      {"Runtime.bindingCalled", &binding_called},
      {"Runtime.executionContextCreated", &context_created},
      {"Runtime.executionContextDestroyed", &context_destroyed},
      {"Runtime.executionContextsCleared", &contexts_cleared},
      {"Page.frameNavigated", &frame_navigated},
      {"Page.loadEventFired", &load_event_fired},
      {"Page.javascriptDialogOpening", &dialog_opening},
      {"Page.frameRequestedNavigation", &frame_requested_navigation},
      {"Page.frameStartedNavigating", &frame_started_navigating},
      {"Page.navigatedWithinDocument", &navigated_within_document},
      {"Page.frameDetached", &frame_detached},
      {"Page.windowOpen", &window_open},
      {"Inspector.targetCrashed", &page_crashed},
      {"Target.attachedToTarget", &child_attached},
      {"Target.detachedFromTarget", &child_detached},
  };
  Shared shared = weak_.lock();
  auto browser = browser_.lock();
  if (!shared || !browser) return;
  const Table& table = session.empty() ? browser_events : session_events;
  if (auto handler = table.find(method); handler != table.end()) handler->second(shared, browser, params, session);
}

void ProtocolEvents::page_attached(const Shared& shared, const BrowserRef& browser, const json& params,
                                   const std::string&) {
  const json& info = object_member(params, "targetInfo");
  std::string session = text_member(params, "sessionId");
  std::string target = text_member(info, "targetId");
  std::string type = text_member(info, "type");
  bool waiting = flag_member(params, "waitingForDebugger");
  // The engine's developer tools open as a page of their own, from its context menu's "Inspect"
  // (or a shortcut where no page script could stop it): closed before they run, unless a window
  // of this browser offers them.
  const bool tools = text_member(info, "url").starts_with("devtools://");
  if (tools && !offers_devtools(*shared, *browser)) {
    send(browser, "Target.closeTarget", {{"targetId", target}});
    return;
  }
  if (type != "page" || tools) {
    // Workers and the like are of no interest at this level; their pages watch them.
    if (waiting) send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
    send(browser, "Target.detachFromTarget", {{"sessionId", session}});
    return;
  }
  {
    std::lock_guard lock(shared->mutex);
    bool opened_by_page = !text_member(info, "openerId").empty();
    std::string context = text_member(info, "browserContextId");
    if (browser->default_context.empty()) browser->default_context = context;
    bool off_the_record = context != browser->default_context;
    auto claim = std::find_if(browser->claims.begin(), browser->claims.end(),
                              [&](const ChromiumClaim& c) { return c.off_the_record == off_the_record; });
    if (!opened_by_page && claim != browser->claims.end()) {
      std::string label = claim->label;
      browser->claims.erase(claim);
      auto win = shared->windows.find(label);
      if (win != shared->windows.end()) {
        win->second->session = session;
        win->second->target_id = target;
        win->second->off_the_record = off_the_record;
        ChromiumSession s;
        s.label = label;
        s.target_id = target;
        s.top = true;
        s.browser = browser;
        shared->sessions[session] = std::move(s);
        shared->changed.notify_all();
        return;
      }
    }
  }
  // Any other page is a window the page tried to open (a link or form aimed at a new
  // window; the bridge's window.open opens nothing): no program window ever opens one. The
  // opener's Page.windowOpen already told the framework. The new page shares the opener's
  // renderer and holds it while it waits, so it must run; its requests fail from the start.
  {
    std::lock_guard lock(shared->mutex);
    shared->refused_popups.insert(session);
  }
  send(browser, "Fetch.enable", fetch_patterns(), session, [browser, session, target](Result<json>) {
    send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
    send(browser, "Target.closeTarget", {{"targetId", target}});
  });
}

void ProtocolEvents::page_detached(const Shared& shared, const BrowserRef&, const json& params, const std::string&) {
  std::string session = text_member(params, "sessionId");
  std::string label;
  bool by_user = false;
  {
    std::lock_guard lock(shared->mutex);
    shared->refused_popups.erase(session);
    auto it = shared->sessions.find(session);
    if (it == shared->sessions.end()) return;
    bool top = it->second.top;
    label = it->second.label;
    shared->sessions.erase(it);
    if (!top) return;
    auto win = shared->windows.find(label);
    if (win == shared->windows.end() || win->second->session != session) return;
    by_user = !win->second->closing;
    win->second->closing = true;
  }
  // A window the engine closed on its own, without prompting, no longer exists: the program
  // hears that it is gone; the record stays until the framework destroys the window.
  if (shared->sink && by_user) shared->sink->window_lost(label, Error{"the engine closed the window on its own"});
}

void ProtocolEvents::child_attached(const Shared& shared, const BrowserRef& browser, const json& params,
                                    const std::string& parent) {
  const json& info = object_member(params, "targetInfo");
  std::string session = text_member(params, "sessionId");
  std::string type = text_member(info, "type");
  std::string label;
  bool devtools = false;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->sessions.find(parent);
    if (it == shared->sessions.end()) {
      send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
      return;
    }
    label = it->second.label;
    if (auto win = shared->windows.find(label); win != shared->windows.end()) devtools = win->second->settings.devtools;
    if (type == "iframe") {
      ChromiumSession s;
      s.label = label;
      s.target_id = text_member(info, "targetId");
      s.browser = browser;
      shared->sessions[session] = std::move(s);
    }
  }
  if (type == "iframe") {
    // A frame of another site runs in its own process: it gets the bridge (its calls are
    // checked against its own URL), the guards and the interception, but none of the program's
    // scripts.
    std::vector<std::pair<std::string, json>> steps = {
        {"Page.enable", json::object()},
        {"Runtime.enable", json::object()},
        {"Runtime.addBinding", {{"name", kInvokeBinding}}},
        {"Runtime.addBinding", {{"name", kOpenBinding}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kInvokeBridge)}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kNavigationGuard)}, {"worldName", kShellWorld}}}};
    if (!devtools)
      steps.push_back({"Page.addScriptToEvaluateOnNewDocument",
                       {{"source", std::string(kDevToolsKeys)}, {"worldName", kShellWorld}}});
    steps.push_back({"Fetch.enable", fetch_patterns()});
    steps.push_back({"Target.setAutoAttach", auto_attach()});
    prepare_then_run(browser, session, std::move(steps));
  } else if (type == "worker" || type == "shared_worker" || type == "service_worker") {
    prepare_then_run(browser, session, {{"Fetch.enable", fetch_patterns()}});
  } else {
    send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
  }
}

void ProtocolEvents::child_detached(const Shared& shared, const BrowserRef&, const json& params, const std::string&) {
  std::lock_guard lock(shared->mutex);
  shared->sessions.erase(text_member(params, "sessionId"));
}

void ProtocolEvents::context_created(const Shared& shared, const BrowserRef&, const json& params,
                                     const std::string& session) {
  const json& context = object_member(params, "context");
  std::lock_guard lock(shared->mutex);
  auto it = shared->sessions.find(session);
  const auto id = integer_member(context, "id");
  if (it != shared->sessions.end() && id && context.contains("auxData"))
    it->second.context_frames[*id] = text_member(object_member(context, "auxData"), "frameId");
}

void ProtocolEvents::context_destroyed(const Shared& shared, const BrowserRef&, const json& params,
                                       const std::string& session) {
  std::lock_guard lock(shared->mutex);
  auto it = shared->sessions.find(session);
  if (it != shared->sessions.end())
    if (const auto id = integer_member(params, "executionContextId")) it->second.context_frames.erase(*id);
}

void ProtocolEvents::contexts_cleared(const Shared& shared, const BrowserRef&, const json&, const std::string& session) {
  std::lock_guard lock(shared->mutex);
  auto it = shared->sessions.find(session);
  if (it != shared->sessions.end()) it->second.context_frames.clear();
}

void ProtocolEvents::frame_navigated(const Shared& shared, const BrowserRef& browser, const json& params,
                                     const std::string& session) {
  const json& frame = object_member(params, "frame");
  std::string url = text_member(frame, "url") + text_member(frame, "urlFragment");
  frame_url(shared, browser, session, text_member(frame, "id"), url, text_member(frame, "securityOrigin"));
}

void ProtocolEvents::navigated_within_document(const Shared& shared, const BrowserRef& browser, const json& params,
                                               const std::string& session) {
  frame_url(shared, browser, session, text_member(params, "frameId"), text_member(params, "url"), {});
}

void ProtocolEvents::frame_detached(const Shared& shared, const BrowserRef&, const json& params,
                                    const std::string& session) {
  std::lock_guard lock(shared->mutex);
  auto it = shared->sessions.find(session);
  if (it != shared->sessions.end()) it->second.frame_urls.erase(text_member(params, "frameId"));
}

void ProtocolEvents::load_event_fired(const Shared& shared, const BrowserRef& browser, const json&,
                                      const std::string& session) {
  std::lock_guard lock(shared->mutex);
  auto it = shared->sessions.find(session);
  if (it == shared->sessions.end() || !it->second.top || browser->page_loaded) return;
  auto win = shared->windows.find(it->second.label);
  if (win == shared->windows.end() || win->second->url.rfind("data:", 0) == 0) return;
  browser->page_loaded = true;
  shared->changed.notify_all();
}

void ProtocolEvents::window_open(const Shared& shared, const BrowserRef&, const json& params, const std::string& session) {
  std::string label;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->sessions.find(session);
    if (it == shared->sessions.end()) return;
    label = it->second.label;
  }
  std::string features;
  for (const auto& f : array_member(params, "windowFeatures")) {
    if (!features.empty()) features += ",";
    features += f.is_string() ? f.get<std::string>() : f.dump();
  }
  if (shared->sink) shared->sink->new_window(label, text_member(params, "url"), features);
}

// The page's process died (killed, or out of memory). The engine shows its own crash page in its
// place, which carries no unload guard: a close of the window would no longer ask. The page is
// loaded again at once, where it was, and the window's scripts come with the new document. A
// page that dies again soon after it was brought back cannot be kept: the window is lost.
void ProtocolEvents::page_crashed(const Shared& shared, const BrowserRef& browser, const json&, const std::string& session) {
  constexpr std::chrono::seconds kPatience{10};
  std::string label;
  bool again = false;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->sessions.find(session);
    if (it == shared->sessions.end() || !it->second.top) return;
    auto win = shared->windows.find(it->second.label);
    if (win == shared->windows.end() || win->second->session != session || win->second->closing) return;
    label = it->second.label;
    ChromiumWindow& w = *win->second;
    const auto now = std::chrono::steady_clock::now();
    again = w.brought_back && now - *w.brought_back < kPatience;
    w.brought_back = now;
    // Whatever the dead document had under way went with it.
    w.program_navigations.clear();
    w.page_navigation.reset();
    w.traversal.reset();
    if (again) w.closing = true;
  }
  if (again) {
    if (shared->sink) shared->sink->window_lost(label, Error{"the page's process died again right after it was brought back"});
    return;
  }
  send(browser, "Page.reload", json::object(), session);
}

void ProtocolEvents::frame_url(const Shared& shared, const BrowserRef& browser, const std::string& session,
                               const std::string& frame, const std::string& url, const std::string& security_origin) {
  std::string label, origin;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->sessions.find(session);
    if (it == shared->sessions.end()) return;
    it->second.frame_urls[frame] = url;
    if (!it->second.top || frame != it->second.target_id) return;
    auto win = shared->windows.find(it->second.label);
    if (win == shared->windows.end()) return;
    win->second->url = url;
    win->second->page_navigation.reset();
    if (!win->second->history_reset && url.rfind("data:", 0) != 0 && url != "about:blank") {
      win->second->history_reset = true;
      send(browser, "Page.resetNavigationHistory", json::object(), session);
    }
    // Every top document counts as used, so that a close of the window always asks first.
    give_spent_gesture(browser, session, frame);
    // Same-document changes keep the origin; only a committed document brings a new one.
    if (security_origin.rfind("https://", 0) != 0 && security_origin.rfind("http://", 0) != 0) return;
    origin = security_origin;
    if (origin == win->second->permission_origin) return;
    win->second->permission_origin = origin;
    // The protocol's overrides cannot name the browser's private context (it answers only for
    // the contexts it made itself): sent without one, they would change what the profile's own
    // windows are allowed. A page there meets the engine's private defaults instead.
    if (win->second->off_the_record) return;
    label = it->second.label;
  }
  ask_permissions(shared, browser, label, origin);
}

}  // namespace deskview::chromium
