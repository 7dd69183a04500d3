// The Chromium backend. Threads:
// - the main thread calls the Backend operations; each waits for its protocol answers with the
//   configured time limit and never for anything that needs the main thread;
// - each browser has a reader thread that turns protocol events into EventSink calls and only
//   ever sends (interception answers, resolver calls, frame set-up), never waits.
// The sink's reply callbacks may run on any thread; they too only send.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "cdp_connection.h"
#include "deskview/chromium.h"
#include "deskview/origin.h"
#include "deskview/page_call.h"
#include "desktop_services.h"
#include "fulfil_message.h"
#include "host_tools.h"
#include "page_scripts.h"
#include "private_profile.h"
#include "shape_script.h"
#include "folder_dialog.h"
#include "x11_windows.h"

namespace deskview {

using chromium::CdpConnection;
using json = nlohmann::json;

namespace {

// How long an in-private window held back at start-up waits for the first page of the browser it
// opens in before it opens anyway.
constexpr std::chrono::milliseconds kHeldWindowPatience{2000};

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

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

std::filesystem::path default_profile_root() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".cache";
  else
    base = std::filesystem::temp_directory_path();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return base / "deskview" / (ec ? std::string("program") : exe.filename().string());
}

}  // namespace

// A window waiting for its page target: the next new page of the browser in the same kind of
// browsing context (the profile's own, or the browser's private one) is its page.
struct ChromiumClaim {
  std::string label;
  bool off_the_record = false;
};

struct ChromiumBrowser {
  std::string key;
  std::filesystem::path profile;
  // A browser started for an in-private window alone: its folder, removed when the browser is
  // retired.
  std::optional<chromium::PrivateProfile> private_profile;
  std::unique_ptr<CdpConnection> cdp;
  std::vector<ChromiumClaim> claims;  // in the order the windows were asked for
  std::set<std::string> labels;
  // The profile's own browsing context: that of the first page, which the browser opens itself.
  std::string default_context;
  // A window of the browser has shown a page of the program's to its end (its load event).
  bool page_loaded = false;
};

struct ChromiumSession {
  std::string label;
  std::string target_id;
  bool top = false;
  std::shared_ptr<ChromiumBrowser> browser;
  std::map<std::string, std::string> frame_urls;
  std::map<long, std::string> context_frames;  // execution context id -> frame id
};

struct ChromiumWindow {
  WindowSettings settings;
  std::shared_ptr<ChromiumBrowser> browser;
  std::string target_id;
  std::string session;
  // The page lives in its browser's private (off-the-record) context, which keeps nothing and
  // which the protocol's browser-wide settings (permission overrides, downloads) cannot name.
  bool off_the_record = false;
  int window_id = 0;
  std::string url;
  bool visible = true;
  // An in-private window is still coming up on its own thread, or waits for a browser to open
  // in: operations on the window wait for that (see ChromiumBackend::window).
  bool starting = false;
  // Its page runs, while the window itself is still found and placed on a thread of its own:
  // operations on the window (not on its page) wait for that.
  bool placing = false;
  // The first page, while it waits for the window's placement; a navigation of the program's
  // replaces it. Navigations of the two are sent in the order of `navigation_order`.
  std::optional<std::string> first_page;
  std::mutex navigation_order;
  bool focused = false;
  bool closing = false;
  // A close prompt of the engine is waiting for the program's decision.
  bool close_asked = false;
  // Navigations about to unload the top document, whose prompt is no close: the program's
  // (sent, neither prompted nor answered yet) and the page's own (just requested: the engine
  // prompts for it at once).
  std::vector<long> program_navigations;
  long next_navigation = 0;
  std::optional<std::chrono::steady_clock::time_point> page_navigation;
  // A step through the history, just begun: the engine prompts for it without a request of the
  // page, and it may lead to a page that makes no request (which the interception never sees).
  std::optional<std::string> traversal;
  // The empty page the window starts on is taken out of the history once a real page is shown,
  // so that no step back leads to it.
  bool history_reset = false;
  std::optional<PhysicalSize> inner;  // as the page last reported it
  PhysicalSize frame;                 // outer minus inner, measured once the window exists
  json first_bounds;                  // the engine's bounds of the window as it came up
  // While hidden: where the window was and in which state, to come back to on show().
  PhysicalRect shown_bounds;
  bool minimized_hidden = false, maximized_hidden = false;
  std::string permission_origin;  // the origin whose permission overrides were last set
  // The browser's own X window under a display; 0 headless.
  std::atomic<chromium::XWindowId> x_window{0};
};

struct ChromiumShared {
  ChromiumOptions options;
  mutable std::mutex mutex;
  std::condition_variable changed;
  EventSink* sink = nullptr;
  bool stopped = false;
  std::map<std::string, std::shared_ptr<ChromiumBrowser>> browsers;  // by profile key
  std::vector<std::thread> starters;  // threads bringing up in-private windows
  // In-private windows asked for during the program's setup, before any browser ran, with their
  // first pages: they open in the browser a later window starts (see setup_done).
  std::vector<std::pair<std::shared_ptr<ChromiumWindow>, std::string>> held;
  bool setup_done = false;
  std::map<std::string, std::shared_ptr<ChromiumWindow>> windows;
  std::map<std::string, ChromiumSession> sessions;
  std::map<std::string, ChromiumTray> trays;
  std::vector<Menu> menus;
  std::vector<std::pair<std::string, std::string>> notifications;
  // Sessions of windows the pages tried to open: every request of theirs fails.
  std::set<std::string> refused_popups;
  // The window manager's side of the windows; none when the engine runs headless.
  std::unique_ptr<chromium::X11Windows> x11;
};

namespace {

using Shared = std::shared_ptr<ChromiumShared>;

void send(const std::shared_ptr<ChromiumBrowser>& browser, const std::string& method, json params,
          const std::string& session = {}, CdpConnection::Callback done = {}) {
  if (browser && browser->cdp) browser->cdp->send(method, std::move(params), session, std::move(done));
  else if (done) done(make_error("the browser is gone"));
}

// Where a window may be sent by the backend itself: the local app origin's custom scheme is
// served under its https form, and a scheme the engine would hand to another program is no
// place a window can show.
std::optional<std::string> engine_url(const std::string& url) {
  const std::string custom = std::string(kCustomScheme) + "://" + std::string(kCustomSchemeHost) + "/";
  if (url.rfind(custom, 0) == 0) return std::string(kLocalAppHttpsOrigin) + "/" + url.substr(custom.size());
  for (const char* scheme : {"https:", "http:", "about:", "data:", "blob:"})
    if (url.rfind(scheme, 0) == 0) return url;
  return std::nullopt;
}

// Not awaited. The engine asks the unload guard first: the next prompt is this navigation's,
// not a close, unless the engine answers the request without one (a same-document change).
void begin_navigation(const std::shared_ptr<ChromiumShared>& shared, const std::shared_ptr<ChromiumWindow>& win,
                      const std::string& url) {
  auto target = engine_url(url);
  if (!target) return;
  long id;
  {
    std::lock_guard lock(shared->mutex);
    id = ++win->next_navigation;
    win->program_navigations.push_back(id);
  }
  std::weak_ptr<ChromiumShared> weak = shared;
  send(win->browser, "Page.navigate", {{"url", *target}}, win->session, [weak, win, id](Result<json>) {
    if (auto keep = weak.lock()) {
      std::lock_guard lock(keep->mutex);
      std::erase(win->program_navigations, id);
    }
  });
}

json fetch_patterns() { return {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}}; }

json auto_attach() { return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

// Sends `steps` in order on a paused target and lets it run once every answer is in, so that
// interception and bindings are active before its first request or script.
void prepare_then_run(const std::shared_ptr<ChromiumBrowser>& browser, const std::string& session,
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

class Events {
 public:
  Events(Shared shared, std::shared_ptr<ChromiumBrowser> browser) : weak_(shared), browser_(std::move(browser)) {}

  void operator()(const std::string& method, const json& params, const std::string& session) const {
    Shared shared = weak_.lock();
    auto browser = browser_.lock();
    if (!shared || !browser) return;
    if (session.empty()) return browser_event(shared, browser, method, params);
    if (method == "Fetch.requestPaused") return request_paused(shared, browser, params, session);
    if (method == "Runtime.bindingCalled") return binding_called(shared, browser, params, session);
    if (method == "Runtime.executionContextCreated") {
      const json& context = params["context"];
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(session);
      if (it != shared->sessions.end() && context.contains("auxData"))
        it->second.context_frames[context.value("id", 0L)] = context["auxData"].value("frameId", std::string());
      return;
    }
    if (method == "Runtime.executionContextDestroyed") {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(session);
      if (it != shared->sessions.end()) it->second.context_frames.erase(params.value("executionContextId", 0L));
      return;
    }
    if (method == "Runtime.executionContextsCleared") {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(session);
      if (it != shared->sessions.end()) it->second.context_frames.clear();
      return;
    }
    if (method == "Page.frameNavigated") {
      const json& frame = params["frame"];
      std::string url = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
      return frame_url(shared, browser, session, frame.value("id", std::string()), url,
                       frame.value("securityOrigin", std::string()));
    }
    if (method == "Page.loadEventFired") {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(session);
      if (it == shared->sessions.end() || !it->second.top || browser->page_loaded) return;
      auto win = shared->windows.find(it->second.label);
      if (win == shared->windows.end() || win->second->url.rfind("data:", 0) == 0) return;
      browser->page_loaded = true;
      shared->changed.notify_all();
      return;
    }
    if (method == "Page.javascriptDialogOpening") return dialog_opening(shared, browser, params, session);
    if (method == "Page.frameRequestedNavigation") {
      std::lock_guard lock(shared->mutex);
      if (params.value("disposition", std::string()) != "currentTab") return;
      if (auto win = top_window(*shared, session, params.value("frameId", std::string())))
        win->page_navigation = std::chrono::steady_clock::now();
      return;
    }
    // A step through the history (the page's history.back(), the user's Alt+Left) is requested
    // of the engine by nobody the backend hears of; it starts before its unload prompt.
    // So is a reload the user asks for. Navigations the page requests, and the program's, are
    // known already; same-document ones unload nothing.
    if (method == "Page.frameStartedNavigating") {
      const std::string type = params.value("navigationType", std::string());
      if (type == "differentDocument" || type == "sameDocument" || type == "historySameDocument") return;
      std::lock_guard lock(shared->mutex);
      if (auto win = top_window(*shared, session, params.value("frameId", std::string()))) {
        win->page_navigation = std::chrono::steady_clock::now();
        if (type == "historyDifferentDocument")
          win->traversal = params.value("url", std::string());
        else
          win->traversal.reset();
      }
      return;
    }
    if (method == "Page.navigatedWithinDocument")
      return frame_url(shared, browser, session, params.value("frameId", std::string()), params.value("url", std::string()), {});
    if (method == "Page.frameDetached") {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(session);
      if (it != shared->sessions.end()) it->second.frame_urls.erase(params.value("frameId", std::string()));
      return;
    }
    if (method == "Page.windowOpen") {
      std::string label;
      {
        std::lock_guard lock(shared->mutex);
        auto it = shared->sessions.find(session);
        if (it == shared->sessions.end()) return;
        label = it->second.label;
      }
      std::string features;
      for (const auto& f : params.value("windowFeatures", json::array())) {
        if (!features.empty()) features += ",";
        features += f.is_string() ? f.get<std::string>() : f.dump();
      }
      if (shared->sink) shared->sink->new_window(label, params.value("url", std::string()), features);
      return;
    }
    if (method == "Target.attachedToTarget") return child_attached(shared, browser, params, session);
    if (method == "Target.detachedFromTarget") {
      std::lock_guard lock(shared->mutex);
      shared->sessions.erase(params.value("sessionId", std::string()));
      return;
    }
  }

 private:
  static void browser_event(const Shared& shared, const std::shared_ptr<ChromiumBrowser>& browser,
                            const std::string& method, const json& params) {
    if (method == "Target.attachedToTarget") {
      const json& info = params["targetInfo"];
      std::string session = params.value("sessionId", std::string());
      std::string target = info.value("targetId", std::string());
      std::string type = info.value("type", std::string());
      bool waiting = params.value("waitingForDebugger", false);
      if (type != "page") {
        // Workers and the like are of no interest at this level; their pages watch them.
        if (waiting) send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
        send(browser, "Target.detachFromTarget", {{"sessionId", session}});
        return;
      }
      {
        std::lock_guard lock(shared->mutex);
        bool opened_by_page = info.contains("openerId") && !info["openerId"].get<std::string>().empty();
        std::string context = info.value("browserContextId", std::string());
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
      return;
    }
    if (method == "Target.detachedFromTarget") {
      std::string session = params.value("sessionId", std::string());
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
      // A window the engine closed without prompting (its renderer gone, say) is reported after
      // the fact; the record stays until the framework destroys the window.
      if (shared->sink && by_user) shared->sink->close_requested(label, [](bool) {});
    }
  }

  // The window whose top frame `frame` is, when `session` is that window's page; lock held.
  static std::shared_ptr<ChromiumWindow> top_window(ChromiumShared& shared, const std::string& session,
                                                    const std::string& frame) {
    auto it = shared.sessions.find(session);
    if (it == shared.sessions.end() || !it->second.top || frame != it->second.target_id) return nullptr;
    auto win = shared.windows.find(it->second.label);
    if (win == shared.windows.end() || win->second->session != session) return nullptr;
    return win->second;
  }

  // Every top document carries an unload guard (see page_scripts.h), so the engine asks before
  // it unloads one. A prompt while a navigation is under way, or while the backend itself closes
  // the window, is answered at once; any other prompt is the user closing the window, and the
  // program decides. The engine closes the window itself once the prompt is accepted.
  static void dialog_opening(const Shared& shared, const std::shared_ptr<ChromiumBrowser>& browser,
                             const json& params, const std::string& session) {
    if (params.value("type", std::string()) != "beforeunload") return;
    std::string label;
    std::shared_ptr<ChromiumWindow> win;
    bool ask = false;
    std::optional<std::string> traversal;
    {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(session);
      if (it != shared->sessions.end() && it->second.top) {
        label = it->second.label;
        if (auto w = shared->windows.find(label); w != shared->windows.end() && w->second->session == session)
          win = w->second;
      }
      if (win) {
        // The page's request and its prompt come together; a stale request (one that never
        // prompted, a javascript: URL say) must not let a later close through unasked.
        bool navigating = !win->program_navigations.empty() ||
                          (win->page_navigation &&
                           std::chrono::steady_clock::now() - *win->page_navigation < std::chrono::seconds(2));
        if (!win->program_navigations.empty()) win->program_navigations.erase(win->program_navigations.begin());
        win->page_navigation.reset();
        if (navigating) traversal = std::move(win->traversal);
        win->traversal.reset();
        ask = !navigating && !win->closing && !win->close_asked && shared->sink;
        if (ask) win->close_asked = true;
      }
    }
    // A step back or forward to a page that makes no request is filtered here, at its prompt:
    // declining the prompt cancels it and the current page stays.
    if (traversal && traversal->rfind("https:", 0) != 0 && traversal->rfind("http:", 0) != 0 && shared->sink) {
      shared->sink->navigation(label, *traversal, [browser, session](bool allow) {
        send(browser, "Page.handleJavaScriptDialog", {{"accept", allow}}, session);
      });
      return;
    }
    if (!ask) {
      send(browser, "Page.handleJavaScriptDialog", {{"accept", true}}, session);
      return;
    }
    shared->sink->close_requested(label, [browser, session, win, weak = std::weak_ptr<ChromiumShared>(shared)](bool close) {
      // Allowed: destroy_window has already answered the prompt (and closed the window).
      auto keep = weak.lock();
      if (!keep) return;
      {
        std::lock_guard lock(keep->mutex);
        if (!win->close_asked) return;
        win->close_asked = false;
      }
      send(browser, "Page.handleJavaScriptDialog", {{"accept", close}}, session);
    });
  }

  static void child_attached(const Shared& shared, const std::shared_ptr<ChromiumBrowser>& browser,
                             const json& params, const std::string& parent) {
    const json& info = params["targetInfo"];
    std::string session = params.value("sessionId", std::string());
    std::string type = info.value("type", std::string());
    std::string label;
    {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(parent);
      if (it == shared->sessions.end()) {
        send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
        return;
      }
      label = it->second.label;
      if (type == "iframe") {
        ChromiumSession s;
        s.label = label;
        s.target_id = info.value("targetId", std::string());
        s.browser = browser;
        shared->sessions[session] = std::move(s);
      }
    }
    if (type == "iframe") {
      // A frame of another site runs in its own process: it gets the bridge (its calls are
      // checked against its own URL) and the interception, but none of the program's scripts.
      prepare_then_run(browser, session,
                       {{"Page.enable", json::object()},
                        {"Runtime.enable", json::object()},
                        {"Runtime.addBinding", {{"name", chromium::kInvokeBinding}}},
                        {"Runtime.addBinding", {{"name", chromium::kOpenBinding}}},
                        {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(chromium::kInvokeBridge)}}},
                        {"Page.addScriptToEvaluateOnNewDocument",
                         {{"source", std::string(chromium::kNavigationGuard)}, {"worldName", chromium::kShellWorld}}},
                        {"Fetch.enable", fetch_patterns()},
                        {"Target.setAutoAttach", auto_attach()}});
    } else if (type == "worker" || type == "shared_worker" || type == "service_worker") {
      prepare_then_run(browser, session, {{"Fetch.enable", fetch_patterns()}});
    } else {
      send(browser, "Runtime.runIfWaitingForDebugger", json::object(), session);
    }
  }

  static void frame_url(const Shared& shared, const std::shared_ptr<ChromiumBrowser>& browser,
                        const std::string& session, const std::string& frame, const std::string& url,
                        const std::string& security_origin) {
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
      // The engine prompts before unloading a document only once the user has used it. Every
      // top document counts as used, so that a close of the window always asks first.
      send(browser, "Runtime.evaluate", {{"expression", "0"}, {"userGesture", true}}, session);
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
    // The engine has no permission-request event: the window's answer for each kind is asked
    // once per origin its top document shows and set on the engine as that origin's override.
    // An answer of default leaves the engine's own handling alone.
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

  static void request_paused(const Shared& shared, const std::shared_ptr<ChromiumBrowser>& browser,
                             const json& params, const std::string& session) {
    std::string request_id = params.value("requestId", std::string());
    const json& request = params["request"];
    EngineRequest engine;
    engine.method = request.value("method", std::string("GET"));
    engine.url = request.value("url", std::string());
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
        engine.is_main_frame_document = it->second.top && params.value("resourceType", std::string()) == "Document" &&
                                        params.value("frameId", std::string()) == it->second.target_id;
      }
    }
    auto go_on = [browser, session, request_id] {
      send(browser, "Fetch.continueRequest", {{"requestId", request_id}}, session);
    };
    if (label.empty() || !shared->sink) return go_on();
    Shared keep = shared;
    auto answer = [keep, browser, session, request_id, label, engine, go_on]() {
      EventSink* sink = keep->sink;
      if (!sink || !sink->intercepts(label, engine.url)) return go_on();
      // The reply runs where the answer was made (the main thread) and writes the message there
      // at once, into the form the pipe carries: the reader thread never carries the body.
      sink->resource_request(label, engine, [browser, session, request_id, go_on](std::optional<WebResourceResponse> response) {
        if (!response) return go_on();
        if (!browser->cdp) return;
        browser->cdp->send_prebuilt(chromium::fulfil_request_message(session, request_id, *response));
      });
    };
    if (!engine.is_main_frame_document) return answer();
    // A refused top-level navigation fails as aborted: the engine then keeps the current page.
    shared->sink->navigation(label, engine.url, [browser, session, request_id, answer](bool allow) {
      if (allow) return answer();
      send(browser, "Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}}, session);
    });
  }

  static void binding_called(const Shared& shared, const std::shared_ptr<ChromiumBrowser>& browser,
                             const json& params, const std::string& session) {
    std::string name = params.value("name", std::string());
    long context = params.value("executionContextId", 0L);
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
    std::string payload = params.value("payload", std::string());
    if (name == chromium::kWindowBinding) {
      if (!top_session || !window) return;
      if (payload.rfind("f:", 0) == 0) {
        bool gained = payload == "f:1";
        {
          std::lock_guard lock(shared->mutex);
          if (window->focused == gained) return;
          window->focused = gained;
        }
        sink->window_event(label, WindowEvent::focus(gained));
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
        sink->navigation(label, url, [weak, window, url](bool allow) {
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
        sink->window_event(label, resized);
      } else if (payload.rfind("s:", 0) == 0) {
        chromium::XWindowId x_window = 0;
        {
          std::lock_guard lock(shared->mutex);
          if (window->settings.transparent) x_window = window->x_window;
        }
        if (!x_window || !shared->x11) return;
        json boxes = json::parse(payload.substr(2), nullptr, false);
        if (!boxes.is_array()) return;
        std::vector<chromium::X11Windows::ShapeBox> shape;
        for (const auto& b : boxes) {
          if (!b.is_array() || b.size() != 5) return;
          for (const auto& v : b)
            if (!v.is_number_integer()) return;
          shape.push_back({b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>(), b[4].get<int>()});
        }
        shared->x11->set_shape(x_window, shape);
      }
      return;
    }
    if (name == chromium::kOpenBinding) {
      auto request = decode_page_call(payload);
      if (!request || !request->args.is_object()) return;
      const auto url = request->args.find("url"), features = request->args.find("features");
      if (url == request->args.end() || !url->is_string()) return;
      sink->new_window(label, url->get<std::string>(),
                       features != request->args.end() && features->is_string() ? features->get<std::string>() : "");
      return;
    }
    if (name != chromium::kInvokeBinding) return;
    auto answer = [browser, session, context](std::int64_t id) {
      return [browser, session, context, id](bool ok, json value) {
        std::string expression = "window.__DESKVIEW_RESOLVE__(" + std::to_string(id) + "," +
                                 (ok ? "true" : "false") + "," +
                                 value.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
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

  std::weak_ptr<ChromiumShared> weak_;
  std::weak_ptr<ChromiumBrowser> browser_;
};

class ChromiumBackend final : public Backend {
 public:
  explicit ChromiumBackend(Shared shared) : shared_(std::move(shared)) {}
  ~ChromiumBackend() override { shutdown(); }

  std::string name() const override { return "chromium"; }

  Result<void> start(EventSink& sink) override {
    if (!std::filesystem::exists(shared_->options.executable))
      return make_error("Chromium is not installed at " + shared_->options.executable.string());
    if (!shared_->options.headless && !std::getenv("DISPLAY"))
      return make_error("a Chromium window needs a display ($DISPLAY is not set)");
    if (!shared_->options.headless && !shared_->x11) {
      auto x11 = chromium::X11Windows::open(shared_->options.timeout);
      if (!x11) return std::unexpected(x11.error());
      shared_->x11 = std::move(*x11);
    }
    desktop_ = std::make_unique<desktop::DesktopServices>(sink, shared_->options.timeout);
    std::lock_guard lock(shared_->mutex);
    shared_->sink = &sink;
    return {};
  }

  void shutdown() override {
    std::map<std::string, std::shared_ptr<ChromiumBrowser>> browsers;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->stopped) return;
      shared_->stopped = true;
    }
    desktop_.reset();  // the tray icons leave the desktop
    {
      std::lock_guard lock(shared_->mutex);
      browsers.swap(shared_->browsers);
      for (auto& [label, win] : shared_->windows) win->closing = true;
    }
    shared_->changed.notify_all();
    for (auto& [key, browser] : browsers) retire(browser);
    // A starter still running finds its browser gone and ends.
    std::vector<std::thread> starters;
    {
      std::lock_guard lock(shared_->mutex);
      starters.swap(shared_->starters);
    }
    for (auto& starter : starters) starter.join();
    std::lock_guard lock(shared_->mutex);
    shared_->held.clear();
    shared_->windows.clear();
    shared_->sessions.clear();
    shared_->sink = nullptr;
  }

  Result<void> create_window(const WindowSettings& settings, const std::string& first_url) override {
    if (settings.incognito) return create_private_window(settings, first_url);
    const auto& options = shared_->options;
    std::filesystem::path profile;
    if (settings.data_directory)
      profile = *settings.data_directory;
    else
      profile = options.default_data_directory ? *options.default_data_directory : default_profile_root();
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
    if (ec) return make_error("cannot create the webview data folder " + profile.string() + ": " + ec.message());
    std::string key = std::filesystem::weakly_canonical(profile, ec).string();

    auto win = std::make_shared<ChromiumWindow>();
    win->settings = settings;
    win->url = first_url;
    win->visible = settings.visible;
    std::shared_ptr<ChromiumBrowser> browser;
    bool fresh = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (auto refused = refuse_label(settings.label); !refused) return refused;
      if (auto it = shared_->browsers.find(key); it != shared_->browsers.end() && it->second->cdp->alive())
        browser = it->second;
      else {
        browser = std::make_shared<ChromiumBrowser>();
        browser->key = key;
        browser->profile = profile;
        browser->cdp = std::make_unique<CdpConnection>();
        shared_->browsers[key] = browser;
        fresh = true;
      }
      win->browser = browser;
      browser->claims.push_back({settings.label, false});
      browser->labels.insert(settings.label);
      shared_->windows[settings.label] = win;
    }

    // The browser's windows before this one: a fresh browser has none.
    std::vector<chromium::XWindowId> x_before;
    if (!fresh && shared_->x11) x_before = shared_->x11->windows_of(browser->cdp->pid());
    if (fresh)
      if (auto launched = launch(browser, settings); !launched) return drop_window(settings.label, browser, launched.error());
    if (auto finished =
            finish_window(win, browser, fresh ? Opening::launched : Opening::new_target, first_url, x_before, true);
        !finished)
      return finished;
    // A browser is up: in-private windows held back for one open in it.
    release_held();
    return {};
  }

  void setup_done() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->setup_done = true;
    }
    release_held();
  }

 private:
  enum class Opening {
    launched,     // the browser's own first page, of a browser just started
    new_target,   // a new window of the profile, asked of the running browser
    handed_over,  // a private window, asked of the running browser by a second start
  };

  // Lock held.
  Result<void> refuse_label(const std::string& label) const {
    if (shared_->stopped) return make_error("the backend has shut down");
    if (shared_->windows.contains(label)) return make_error("a window labelled " + label + " already exists");
    return {};
  }

  // An in-private window keeps nothing, so it needs no browser of its own: it opens in the
  // browser's private context (shared by the program's in-private windows, gone with the last of
  // them) of a browser the program runs anyway. One asked for before any browser runs waits for
  // the program's setup to start one; a program whose setup starts none gets a browser for it
  // alone, as does every one without a screen, where a second start of the engine cannot reach the
  // running one. Either way the rest of its start runs beside the program's other windows.
  Result<void> create_private_window(const WindowSettings& settings, const std::string& first_url) {
    auto win = std::make_shared<ChromiumWindow>();
    win->settings = settings;
    win->url = first_url;
    win->visible = settings.visible;
    win->starting = true;
    {
      std::lock_guard lock(shared_->mutex);
      if (auto refused = refuse_label(settings.label); !refused) return refused;
      shared_->windows[settings.label] = win;
      if (shared_->x11) shared_->held.emplace_back(win, first_url);
    }
    if (shared_->x11)
      release_held();
    else
      start_alone(win, first_url);
    return {};
  }

  // Starts the held in-private windows that can start now: in a running browser, or, once the
  // setup is done and none runs, in one of their own. Main thread (a browser it starts lives as
  // long as the thread that started it).
  void release_held() {
    std::vector<std::pair<std::shared_ptr<ChromiumWindow>, std::string>> hosted, alone;
    std::shared_ptr<ChromiumBrowser> host;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->held.empty() || shared_->stopped) return;
      for (const auto& [key, browser] : shared_->browsers)
        if (browser->cdp->alive() && !browser->default_context.empty() && (!host || host->private_profile)) host = browser;
      if (host) {
        hosted.swap(shared_->held);
        for (auto& [win, url] : hosted) {
          win->browser = host;
          host->claims.push_back({win->settings.label, true});
          host->labels.insert(win->settings.label);
        }
      } else if (shared_->setup_done) {
        alone.swap(shared_->held);
      }
    }
    for (auto& [win, url] : hosted)
      start_beside(win, [this, win, host, url] {
        // A window nobody sees yet does not compete with the one the user waits for: it opens
        // once the browser has shown a page to its end (or after a short while, whatever comes).
        {
          std::unique_lock lock(shared_->mutex);
          shared_->changed.wait_for(lock, kHeldWindowPatience,
                                    [&] { return host->page_loaded || shared_->stopped || !host->cdp->alive(); });
        }
        // A second start with nobody to hand over to would become a browser of its own.
        if (!host->cdp->alive()) return drop_window(win->settings.label, host, Error{"the browser is gone"});
        auto known = shared_->x11->windows_of(host->cdp->pid());
        if (auto asked = hand_over_private_window(host); !asked) return drop_window(win->settings.label, host, asked.error());
        return finish_window(win, host, Opening::handed_over, url, known, false);
      });
    for (auto& [win, url] : alone) start_alone(win, url);
  }

  // An in-private window with a browser of its own, in a profile folder of its own.
  void start_alone(const std::shared_ptr<ChromiumWindow>& win, const std::string& first_url) {
    auto made = chromium::PrivateProfile::create(std::filesystem::temp_directory_path());
    if (!made) return start_beside(win, [error = made.error()]() -> Result<void> { return std::unexpected(error); });
    auto browser = std::make_shared<ChromiumBrowser>();
    browser->profile = made->path();
    browser->key = made->path().string();
    browser->private_profile.emplace(std::move(*made));
    browser->cdp = std::make_unique<CdpConnection>();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->browsers[browser->key] = browser;
      win->browser = browser;
      browser->claims.push_back({win->settings.label, false});
      browser->labels.insert(win->settings.label);
    }
    auto launched = launch(browser, win->settings);
    start_beside(win, [this, win, browser, first_url, launched, root = browser->profile.parent_path()]() -> Result<void> {
      if (!launched) return drop_window(win->settings.label, browser, launched.error());
      // Folders of programs killed earlier go too; off the main thread, as they can be many.
      chromium::sweep_private_profiles(root);
      return finish_window(win, browser, Opening::launched, first_url, {}, false);
    });
  }

  // Runs the rest of a starting window's start on a thread of its own; the program hears of a
  // window that never came up as a window gone.
  void start_beside(const std::shared_ptr<ChromiumWindow>& win, std::function<Result<void>()> start,
                    bool ChromiumWindow::*underway = &ChromiumWindow::starting) {
    auto starter = std::thread([keep = shared_, win, start = std::move(start), underway] {
      auto finished = start();
      EventSink* sink = nullptr;
      {
        std::lock_guard lock(keep->mutex);
        (*win).*underway = false;
        if (!finished) {
          if (auto it = keep->windows.find(win->settings.label); it != keep->windows.end() && it->second == win)
            keep->windows.erase(it);
        }
        if (!keep->stopped) sink = keep->sink;
      }
      keep->changed.notify_all();
      if (!finished && sink) sink->window_event(win->settings.label, WindowEvent{WindowEvent::Kind::destroyed});
    });
    std::lock_guard lock(shared_->mutex);
    shared_->starters.push_back(std::move(starter));
  }

  // The part of a window's creation after its browser process is started: its page target,
  // prepared before the page runs, placed, and sent to its first page. `place_beside`: a window
  // whose page may start first is placed on a thread of its own, so that the caller's next
  // requests of the page (its next navigation, say) need not wait for the window manager.
  Result<void> finish_window(const std::shared_ptr<ChromiumWindow>& win, const std::shared_ptr<ChromiumBrowser>& browser,
                             Opening opening, const std::string& first_url, const std::vector<chromium::XWindowId>& x_before,
                             bool place_beside) {
    const std::string& label = win->settings.label;
    if (opening == Opening::launched) {
      if (auto attached = call(browser, "Target.setAutoAttach", auto_attach()); !attached)
        return drop_window(label, browser, attached.error());
      // A page's download would drop a file nobody asked for: refused like a navigation.
      send(browser, "Browser.setDownloadBehavior", {{"behavior", "deny"}});
    } else if (opening == Opening::new_target) {
      if (auto created = call(browser, "Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}); !created)
        return drop_window(label, browser, created.error());
    }
    {
      std::unique_lock lock(shared_->mutex);
      if (!shared_->changed.wait_for(lock, shared_->options.timeout,
                                     [&] { return !win->session.empty() || shared_->stopped || !browser->cdp->alive(); }) ||
          shared_->stopped || win->session.empty()) {
        lock.unlock();
        return drop_window(label, browser, Error{"the browser opened no window in time"});
      }
    }
    if (auto prepared = prepare_page(*win); !prepared) return drop_window(label, browser, prepared.error());
    // Not awaited: the first request goes through the navigation filter, which the framework
    // answers on the main thread, and that may be this one.
    auto run = [&] {
      send(browser, "Runtime.runIfWaitingForDebugger", json::object(), win->session);
      begin_navigation(shared_, win, first_url);
    };
    // A window the user waits for is placed beside its page: a navigation the program asks for
    // meanwhile starts at once and replaces the first page, which otherwise starts once the window
    // is placed. A transparent one waits, as its outline is cut from what its page reports once
    // the window is known.
    const bool early = win->settings.visible && !win->settings.transparent;
    if (early && place_beside && shared_->x11) {
      {
        std::lock_guard lock(shared_->mutex);
        win->placing = true;
        win->first_page = first_url;
      }
      send(browser, "Runtime.runIfWaitingForDebugger", json::object(), win->session);
      start_beside(win, [this, win, browser, x_before]() -> Result<void> {
        if (auto placed = place_new_window(*win, x_before); !placed)
          return drop_window(win->settings.label, browser, placed.error());
        start_navigation(win, std::nullopt);
        return {};
      }, &ChromiumWindow::placing);
      return {};
    }
    if (early) run();
    if (auto placed = place_new_window(*win, x_before); !placed) return drop_window(label, browser, placed.error());
    if (!early) run();
    return {};
  }

  // Asks the running browser for a window in its private context the way the engine opens one
  // for a second start of it: application-style (no tabs, no address bar), as the protocol's own
  // new windows are not.
  Result<void> hand_over_private_window(const std::shared_ptr<ChromiumBrowser>& browser) {
    auto args = profile_arguments(browser->profile);
    args.push_back("--incognito");
    args.push_back("--app=data:text/html,");
    // With the browser gone the second start would become a browser of its own: it is ended.
    return CdpConnection::hand_over({shared_->options.executable, std::move(args), shared_->options.engine_log},
                                    shared_->options.timeout, [this, browser] {
                                      std::lock_guard lock(shared_->mutex);
                                      return shared_->stopped || !browser->cdp->alive();
                                    });
  }

 public:
  // Forgets a window that could not be made, and its browser when nothing else uses it.
  Result<void> drop_window(const std::string& label, const std::shared_ptr<ChromiumBrowser>& browser, Error error) {
    std::shared_ptr<ChromiumBrowser> retired;
    {
      std::lock_guard lock(shared_->mutex);
      if (auto it = shared_->windows.find(label); it != shared_->windows.end() && it->second->browser == browser)
        shared_->windows.erase(it);
      std::erase_if(browser->claims, [&](const ChromiumClaim& c) { return c.label == label; });
      browser->labels.erase(label);
      // Retired here only when still listed: once shutdown has taken the list, it retires it.
      if (auto it = shared_->browsers.find(browser->key);
          browser->labels.empty() && it != shared_->browsers.end() && it->second == browser) {
        shared_->browsers.erase(it);
        retired = browser;
      }
    }
    if (retired) retire(retired);
    return std::unexpected(std::move(error));
  }

  Result<void> destroy_window(const std::string& label) override {
    std::shared_ptr<ChromiumWindow> win;
    std::shared_ptr<ChromiumBrowser> retired;
    bool prompted = false;
    if (auto started = window(label); !started) return std::unexpected(started.error());
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->windows.find(label);
      if (it == shared_->windows.end()) return make_error("no window labelled " + label);
      win = it->second;
      win->closing = true;
      prompted = win->close_asked;
      win->close_asked = false;
      shared_->windows.erase(it);
      win->browser->labels.erase(label);
      if (win->browser->labels.empty()) {
        shared_->browsers.erase(win->browser->key);
        retired = win->browser;
      }
    }
    // The user's close is waiting at its prompt: accepting it lets the engine finish that close.
    // Closing the page otherwise prompts too, and the window being `closing` accepts that at once.
    if (prompted) call(win->browser, "Page.handleJavaScriptDialog", {{"accept", true}}, win->session);
    if (retired)
      retire(retired);
    else if (!prompted)
      call(win->browser, "Target.closeTarget", {{"targetId", win->target_id}});
    return {};
  }

  // The engine cannot hide a window. A hidden window is moved off the screen and minimised,
  // and the backend remembers that it is hidden and where it was.
  Result<void> hide(const std::string& label) override {
    // One created hidden and still coming up stays so.
    if (auto starting = starting_window(label); starting && !starting->settings.visible) return {};
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if (!(*win)->visible) return {};
    if ((*win)->x_window) {
      // Withdrawn where it is, in whatever state it is: a minimised window keeps the place the
      // window manager keeps for it, and comes back minimised.
      ChromiumWindow& w = **win;
      auto& x = *shared_->x11;
      auto flags = x.flags(w.x_window);
      if (!flags) return std::unexpected(flags.error());
      auto frame = x.frame_rect(w.x_window);
      if (!frame) return std::unexpected(frame.error());
      if (auto r = x.withdraw(w.x_window); !r) return r;
      w.minimized_hidden = flags->minimized;
      w.maximized_hidden = flags->maximized;
      w.shown_bounds = *frame;
      w.visible = false;
      return {};
    }
    if (shared_->options.headless) {
      (*win)->visible = false;
      return {};
    }
    auto bounds = get_bounds(**win);
    if (!bounds) return std::unexpected(bounds.error());
    std::string state = (*bounds)["windowState"].get<std::string>();
    (*win)->minimized_hidden = state == "minimized";
    (*win)->maximized_hidden = state == "maximized";
    if (state != "normal")
      if (auto r = set_state(**win, "normal"); !r) return r;
    auto normal = get_bounds(**win);
    if (!normal) return std::unexpected(normal.error());
    (*win)->shown_bounds = rect_of(*normal);
    json off = {{"left", -32000}, {"top", -32000}};
    if (auto r = set_bounds(**win, off); !r) return r;
    set_state(**win, "minimized");
    (*win)->visible = false;
    return {};
  }

  Result<void> show(const std::string& label) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if ((*win)->visible) return {};
    if ((*win)->x_window) {
      if (auto r = shared_->x11->show((*win)->x_window, show_request(**win)); !r) return r;
      (*win)->visible = true;
      return {};
    }
    (*win)->visible = true;
    if (shared_->options.headless) return {};
    if (auto r = set_state(**win, "normal"); !r) return r;
    const auto& b = (*win)->shown_bounds;
    // The window manager may still be restoring the window from its icon when the bounds
    // arrive and put it back where the icon was: apply them until they hold (a few tries).
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (auto r = set_bounds(**win, {{"left", b.position.x}, {"top", b.position.y},
                                      {"width", b.size.width}, {"height", b.size.height}}); !r)
        return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      auto now = get_bounds(**win);
      if (!now) return std::unexpected(now.error());
      if (rect_of(*now).position == b.position) break;
    }
    if ((*win)->maximized_hidden) set_state(**win, "maximized");
    if ((*win)->minimized_hidden) set_state(**win, "minimized");
    return {};
  }

  Result<void> minimize(const std::string& label) override { return change_state(label, "minimized"); }
  Result<void> unminimize(const std::string& label) override { return change_state(label, "normal"); }
  Result<void> maximize(const std::string& label) override { return change_state(label, "maximized"); }
  Result<void> unmaximize(const std::string& label) override { return change_state(label, "normal"); }

  Result<void> set_focus(const std::string& label) override {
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

  Result<void> center(const std::string& label) override {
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
  Result<void> start_dragging(const std::string& label) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if (!(*win)->x_window) return {};
    return shared_->x11->begin_move_resize((*win)->x_window, std::nullopt);
  }
  Result<void> start_resize_dragging(const std::string& label, ResizeDirection direction) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if (!(*win)->x_window) return {};
    // The user may not resize a window that is not resizable, by its edges or otherwise.
    if (!(*win)->settings.resizable) return {};
    return shared_->x11->begin_move_resize((*win)->x_window, direction);
  }

  Result<void> set_position(const std::string& label, PhysicalPosition position) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if (!(*win)->visible && !shared_->options.headless) {
      (*win)->shown_bounds.position = position;
      return {};
    }
    if ((*win)->x_window) return shared_->x11->move((*win)->x_window, position);
    return set_bounds(**win, {{"left", position.x}, {"top", position.y}});
  }

  Result<void> set_size(const std::string& label, PhysicalSize size) override {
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

  Result<PhysicalSize> inner_size(const std::string& label) override {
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

  Result<PhysicalSize> outer_size(const std::string& label) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if (!(*win)->visible && !shared_->options.headless) return (*win)->shown_bounds.size;
    if ((*win)->x_window) {
      auto frame = shared_->x11->frame_rect((*win)->x_window);
      if (!frame) return std::unexpected(frame.error());
      return frame->size;
    }
    auto bounds = get_bounds(**win);
    if (!bounds) return std::unexpected(bounds.error());
    return rect_of(*bounds).size;
  }

  Result<PhysicalPosition> outer_position(const std::string& label) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if (!(*win)->visible && !shared_->options.headless) return (*win)->shown_bounds.position;
    if ((*win)->x_window) {
      auto frame = shared_->x11->frame_rect((*win)->x_window);
      if (!frame) return std::unexpected(frame.error());
      return frame->position;
    }
    auto bounds = get_bounds(**win);
    if (!bounds) return std::unexpected(bounds.error());
    return rect_of(*bounds).position;
  }

  Result<double> scale_factor(const std::string& label) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    return scale_value();
  }

  Result<bool> is_maximized(const std::string& label) override { return state_is(label, "maximized"); }
  Result<bool> is_minimized(const std::string& label) override { return state_is(label, "minimized"); }

  // Under a display the flags are read from the window itself: what the window manager was
  // asked and has done, not what the settings wished. Headless, the settings are all there is.
  Result<bool> is_visible(const std::string& label) override {
    // A window still coming up is on no screen yet: nothing to wait for.
    if (starting_window(label)) return false;
    return x_flag(label, [](const chromium::XWindowFlags& f) { return f.managed_visible; },
                  [](const ChromiumWindow& w) { return w.visible; });
  }
  Result<bool> is_decorated(const std::string& label) override {
    return x_flag(label, [](const chromium::XWindowFlags& f) { return f.decorated; },
                  [](const ChromiumWindow& w) { return w.settings.decorations; });
  }
  Result<bool> is_resizable(const std::string& label) override {
    return x_flag(label, [](const chromium::XWindowFlags& f) { return f.resizable; },
                  [](const ChromiumWindow& w) { return w.settings.resizable; });
  }
  Result<bool> x_flag(const std::string& label, bool (*from_x)(const chromium::XWindowFlags&),
                      bool (*from_settings)(const ChromiumWindow&)) {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if (!(*win)->x_window) return from_settings(**win);
    auto flags = shared_->x11->flags((*win)->x_window);
    if (!flags) return std::unexpected(flags.error());
    return from_x(*flags);
  }
  Result<bool> is_focused(const std::string& label) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    std::lock_guard lock(shared_->mutex);
    return (*win)->focused;
  }

  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    auto position = outer_position(label);
    if (!position) return std::unexpected(position.error());
    auto size = outer_size(label);
    if (!size) return std::unexpected(size.error());
    return monitor_from_point(position->x + size->width / 2.0, position->y + size->height / 2.0);
  }

  Result<std::string> native_handle(const std::string& label) override {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    if ((*win)->x_window) return "x11:" + std::to_string((*win)->x_window);
    return "chromium:" + std::to_string((*win)->browser->cdp->pid()) + ":" + std::to_string((*win)->window_id);
  }

  Result<void> navigate(const std::string& label, const std::string& url) override {
    auto win = window(label, true);
    if (!win) return std::unexpected(win.error());
    if (!engine_url(url)) return make_error("the engine cannot show " + url);
    start_navigation(*win, url);
    return {};
  }

  // The program's navigation `url`, or (none) the window's first page if nothing replaced it yet:
  // whichever is sent first, the first page never follows a navigation of the program's.
  void start_navigation(const std::shared_ptr<ChromiumWindow>& win, const std::optional<std::string>& url) {
    std::lock_guard order(win->navigation_order);
    std::optional<std::string> first;
    {
      std::lock_guard lock(shared_->mutex);
      first = std::exchange(win->first_page, std::nullopt);
    }
    if (url)
      begin_navigation(shared_, win, *url);
    else if (first)
      begin_navigation(shared_, win, *first);
  }

  Result<std::string> url(const std::string& label) override {
    auto win = window(label, true);
    if (!win) return std::unexpected(win.error());
    std::lock_guard lock(shared_->mutex);
    return (*win)->url;
  }

  Result<void> eval(const std::string& label, std::string script) override {
    auto win = window(label, true);
    if (!win) return std::unexpected(win.error());
    send((*win)->browser, "Runtime.evaluate", {{"expression", std::move(script)}}, (*win)->session);
    return {};
  }

  // One X screen is all the engine's display offers (Xvfb has no RandR outputs worth asking).
  Result<std::vector<Monitor>> monitors() override {
    auto monitor = screen();
    if (!monitor) return std::unexpected(monitor.error());
    return std::vector<Monitor>{*monitor};
  }
  Result<std::optional<Monitor>> primary_monitor() override { return monitor_from_point(0, 0); }
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
    auto all = monitors();
    if (!all) return std::unexpected(all.error());
    for (const auto& m : *all)
      if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
          y < m.position.y + static_cast<double>(m.size.height))
        return std::optional<Monitor>(m);
    return std::optional<Monitor>();
  }
  std::pair<int, int> icon_metrics() override { return {32, 32}; }

  Result<void> create_menu(const Menu& menu) override {
    std::lock_guard lock(shared_->mutex);
    shared_->menus.push_back(menu);
    return {};
  }
  // The engine has no tray: the desktop shows the icon (the session bus's tray or the X system
  // tray). The record lets ChromiumControl read it back and play clicks where no tray exists.
  Result<void> create_tray(const TraySettings& settings) override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->trays[settings.id] = ChromiumTray{settings};
    }
    if (desktop_) desktop_->add_tray(settings);
    return {};
  }

  void set_identity(const std::string& app_name, const std::optional<Image>& icon) override {
    if (desktop_) desktop_->set_identity(app_name, icon);
  }

  // Through the desktop's notification service on the session bus.
  Result<void> show_notification(const std::string& title, const std::string& body) override {
    if (!desktop_) return make_error("the backend has shut down");
    if (auto shown = desktop_->show_notification(title, body); !shown) return shown;
    std::lock_guard lock(shared_->mutex);
    shared_->notifications.emplace_back(title, body);
    return {};
  }

  // The desktop's folder chooser, owned by the program window whose handle is given.
  Result<FolderPick> pick_folder(const std::string& owner_handle, const std::filesystem::path& start,
                                 const std::string& title, const std::string& ok_label) override {
    if (!shared_->x11) return make_error("the folder dialog needs a display");
    chromium::XWindowId owner = 0;
    if (owner_handle.rfind("x11:", 0) == 0) owner = std::strtoul(owner_handle.c_str() + 4, nullptr, 10);
    return chromium::pick_folder(shared_->x11.get(), owner, start, title, ok_label);
  }

 private:
  double scale_value() const {
    return shared_->options.device_scale_factor > 0 ? shared_->options.device_scale_factor : 1.0;
  }

  Result<Monitor> screen() const {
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

  // The window while it is still coming up, else none.
  std::shared_ptr<ChromiumWindow> starting_window(const std::string& label) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->windows.find(label);
    return it != shared_->windows.end() && it->second->starting ? it->second : nullptr;
  }

  // The window, once it is up: one still starting is waited for (its start has the same time
  // limit as any engine request). `page_only`: what is asked concerns the page alone, which runs
  // while the window is placed.
  Result<std::shared_ptr<ChromiumWindow>> window(const std::string& label, bool page_only = false) const {
    std::unique_lock lock(shared_->mutex);
    auto underway = [&](const ChromiumWindow& w) { return w.starting || (w.placing && !page_only); };
    auto waiting = [&] {
      auto it = shared_->windows.find(label);
      return it != shared_->windows.end() && underway(*it->second) && !shared_->stopped;
    };
    shared_->changed.wait_for(lock, shared_->options.timeout, [&] { return !waiting(); });
    auto it = shared_->windows.find(label);
    if (it == shared_->windows.end() || it->second->session.empty() || underway(*it->second))
      return make_error("no window labelled " + label);
    return it->second;
  }

  Result<json> call(const std::shared_ptr<ChromiumBrowser>& browser, const std::string& method, json params,
                    const std::string& session = {}) {
    return browser->cdp->call(method, std::move(params), session, shared_->options.timeout);
  }

  // What every start of the engine for `profile` carries, the second starts that hand a window
  // over to the running browser included.
  std::vector<std::string> profile_arguments(const std::filesystem::path& profile) const {
    std::vector<std::string> args = {
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--disable-default-apps",
        "--password-store=basic",
        // The engine would quietly upgrade http:// navigations to https://, so a window's
        // navigation filter would judge an address the page never asked for.
        "--disable-features=HttpsUpgrades",
    };
    if (geteuid() == 0) {
      args.push_back("--no-sandbox");
      args.push_back("--test-type");
    }
    return args;
  }

  Result<void> launch(const std::shared_ptr<ChromiumBrowser>& browser, const WindowSettings& settings) {
    const auto& options = shared_->options;
    auto args = profile_arguments(browser->profile);
    if (options.device_scale_factor > 0)
      args.push_back("--force-device-scale-factor=" + std::to_string(options.device_scale_factor));
    if (options.headless) {
      args.push_back("--headless=new");
      const auto& s = options.headless_screen;
      args.push_back("--screen-info={0,0 " + std::to_string(s.width) + "x" + std::to_string(s.height) + "}");
    }
    if (settings.inner_size)
      args.push_back("--window-size=" + std::to_string(std::lround(settings.inner_size->width * scale_value())) + "," +
                     std::to_string(std::lround(settings.inner_size->height * scale_value())));
    // A hidden window must never be seen, and the browser maps each window it opens at once: its
    // windows (those it opens later included) start on a desktop the user is not looking at and
    // are withdrawn from there, then shown where they belong once prepared.
    if (shared_->x11) {
      if (auto spare = shared_->x11->spare_desktop())
        args.push_back("--window-workspace=" + std::to_string(*spare));
      else if (!settings.visible)
        args.push_back("--window-position=-32000,-32000");
    }
    args.insert(args.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    // The first page is empty; the real one is loaded once interception and scripts are set up.
    args.push_back(options.headless ? "data:text/html," : "--app=data:text/html,");
    browser->cdp->on_event(Events(shared_, browser));
    std::weak_ptr<ChromiumShared> weak = shared_;
    std::weak_ptr<ChromiumBrowser> weak_browser = browser;
    browser->cdp->on_closed([weak, weak_browser] { engine_gone(weak.lock(), weak_browser.lock()); });
    return browser->cdp->launch({options.executable, std::move(args), options.engine_log});
  }

  // The connection to a browser closed. When the backend retired it, nothing is left to say;
  // otherwise the process died under its windows, which the framework hears of at once.
  static void engine_gone(const Shared& shared, const std::shared_ptr<ChromiumBrowser>& browser) {
    if (!shared || !browser) return;
    std::vector<std::string> labels;
    {
      std::lock_guard lock(shared->mutex);
      auto it = shared->browsers.find(browser->key);
      if (shared->stopped || it == shared->browsers.end() || it->second != browser) return;
      for (const auto& label : browser->labels) {
        auto win = shared->windows.find(label);
        if (win == shared->windows.end() || win->second->browser != browser || win->second->closing) continue;
        win->second->closing = true;
        labels.push_back(label);
      }
      shared->changed.notify_all();
    }
    if (!labels.empty() && shared->sink) shared->sink->engine_lost(std::move(labels));
  }

  // What the page needs before it runs (scripts, bindings, interception), and what the window's
  // placement needs to know of the page: asked together, before the page runs.
  Result<void> prepare_page(ChromiumWindow& win) {
    auto& browser = win.browser;
    const std::string& session = win.session;
    std::vector<std::pair<std::string, json>> steps = {
        {"Page.enable", json::object()},
        {"Runtime.enable", json::object()},
        {"Runtime.addBinding", {{"name", chromium::kInvokeBinding}}},
        {"Runtime.addBinding", {{"name", chromium::kOpenBinding}}},
        {"Runtime.addBinding", {{"name", chromium::kWindowBinding}, {"executionContextName", chromium::kShellWorld}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(chromium::kInvokeBridge)}}},
        {"Page.addScriptToEvaluateOnNewDocument",
         {{"source", std::string(chromium::kNavigationGuard)}, {"worldName", chromium::kShellWorld}}},
        {"Page.addScriptToEvaluateOnNewDocument",
         {{"source", std::string(chromium::kWindowWatch)}, {"worldName", chromium::kShellWorld}}},
    };
    if (win.settings.transparent && shared_->x11)
      steps.push_back({"Page.addScriptToEvaluateOnNewDocument",
                       {{"source", std::string(chromium::kShapeWatch)}, {"worldName", chromium::kShellWorld}}});
    for (const auto& script : win.settings.initialization_scripts)
      steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", chromium::top_level_only(script)}}});
    steps.push_back({"Fetch.enable", fetch_patterns()});
    // The browser-wide refusal of downloads covers the profile's own context only; the private
    // context is reached through its page (the page-level form, which the engine keeps for that).
    if (win.off_the_record) steps.push_back({"Page.setDownloadBehavior", {{"behavior", "deny"}}});
    steps.push_back({"Target.setAutoAttach", auto_attach()});
    if (win.settings.transparent || win.settings.background_color) {
      Color c = win.settings.background_color.value_or(Color{0, 0, 0, 0});
      if (win.settings.transparent && !win.settings.background_color) c.a = 0;
      steps.push_back({"Emulation.setDefaultBackgroundColorOverride",
                       {{"color", {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a / 255.0}}}}});
    }
    // The frame the engine draws around the page: outer size less what the empty page sees.
    const std::size_t inner_step = steps.size();
    steps.push_back({"Runtime.evaluate", {{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}}});
    // The window's bounds are the browser's to tell, not the page's.
    const std::size_t window_step = steps.size();
    steps.push_back({"Browser.getWindowForTarget", {{"targetId", win.target_id}}});
    // Sent together, awaited together: one round trip's worth of waiting rather than ten.
    std::vector<std::shared_ptr<std::promise<Result<json>>>> answers;
    for (auto& [method, params] : steps) {
      auto p = std::make_shared<std::promise<Result<json>>>();
      answers.push_back(p);
      send(browser, method, std::move(params), method.starts_with("Browser.") ? std::string() : session,
           [p](Result<json> r) { p->set_value(std::move(r)); });
    }
    auto deadline = std::chrono::steady_clock::now() + shared_->options.timeout;
    std::vector<json> results;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto f = answers[i]->get_future();
      if (f.wait_until(deadline) != std::future_status::ready) return make_error(steps[i].first + ": the browser did not answer in time");
      auto r = f.get();
      if (!r) return make_error(steps[i].first + ": " + r.error().message);
      results.push_back(std::move(*r));
    }
    const json& inner = results[inner_step]["result"]["value"];
    const json& target = results[window_step];
    win.window_id = target["windowId"].get<int>();
    win.first_bounds = target["bounds"];
    PhysicalRect outer = rect_of(win.first_bounds);
    if (inner.is_array() && inner.size() == 2 && inner[0].is_number() && inner[1].is_number()) {
      double scale = scale_value();
      auto w = static_cast<std::uint32_t>(std::lround(inner[0].get<double>() * scale));
      auto h = static_cast<std::uint32_t>(std::lround(inner[1].get<double>() * scale));
      win.frame = {outer.size.width > w ? outer.size.width - w : 0, outer.size.height > h ? outer.size.height - h : 0};
    }
    return {};
  }

  // The window itself, once its page is prepared: found among the browser's, given its settings
  // and placed. Nothing here waits for the page, which may already be loading.
  Result<void> place_new_window(ChromiumWindow& win, const std::vector<chromium::XWindowId>& before) {
    if (shared_->x11)
      if (auto found = find_x_window(win, before); !found) return found;
    return place_window(win, win.first_bounds);
  }

  // The window's own X window: the browser's one window that no other program window claims
  // and that was not there before this window was asked for.
  Result<void> find_x_window(ChromiumWindow& win, const std::vector<chromium::XWindowId>& before) {
    std::vector<chromium::XWindowId> known = before;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [label, other] : shared_->windows)
        if (other->x_window) known.push_back(other->x_window);
    }
    auto x = shared_->x11->find_new_window(win.browser->cdp->pid(), known);
    if (!x) return std::unexpected(x.error());
    std::lock_guard lock(shared_->mutex);
    win.x_window = *x;
    return {};
  }

  // The window manager's settings of the window's table: frame, size limits, layer, taskbar
  // entry and icon, asked of the window manager once the browser's window exists.
  Result<void> apply_x_settings(ChromiumWindow& win, PhysicalSize client) {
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

  std::optional<PhysicalSize> min_physical(const ChromiumWindow& win) const {
    if (!win.settings.min_inner_size) return std::nullopt;
    double scale = scale_value();
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(win.settings.min_inner_size->width * scale)),
                        static_cast<std::uint32_t>(std::lround(win.settings.min_inner_size->height * scale))};
  }

  chromium::XShowRequest show_request(const ChromiumWindow& win) const {
    chromium::XShowRequest r;
    r.position = win.shown_bounds.position;
    r.iconic = win.minimized_hidden;
    r.maximized = win.maximized_hidden;
    r.above = win.settings.always_on_top;
    r.skip_taskbar = win.settings.skip_taskbar;
    r.take_focus = win.settings.focused;
    return r;
  }

  Result<void> place_window(ChromiumWindow& win, const json& bounds) {
    const auto& s = win.settings;
    PhysicalRect outer = rect_of(bounds);
    PhysicalRect want = outer;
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
    if (win.x_window) {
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
    if (!s.visible && !shared_->options.headless) {
      win.shown_bounds = want;
      win.visible = true;  // so that hide() does its work once
      if (auto r = set_bounds(win, {{"left", outer.position.x}, {"top", outer.position.y},
                                    {"width", want.size.width}, {"height", want.size.height}}); !r)
        return r;
      json off = {{"left", -32000}, {"top", -32000}};
      if (auto r = set_bounds(win, off); !r) return r;
      set_state(win, "minimized");
      win.visible = false;
      return {};
    }
    return set_bounds(win, {{"left", want.position.x}, {"top", want.position.y},
                            {"width", want.size.width}, {"height", want.size.height}});
  }

  static PhysicalRect rect_of(const json& bounds) {
    PhysicalRect r;
    r.position = {bounds.value("left", 0), bounds.value("top", 0)};
    r.size = {bounds.value("width", 0u), bounds.value("height", 0u)};
    return r;
  }

  Result<json> get_bounds(ChromiumWindow& win) {
    auto r = call(win.browser, "Browser.getWindowBounds", {{"windowId", win.window_id}});
    if (!r) return std::unexpected(r.error());
    return (*r)["bounds"];
  }

  Result<void> set_bounds(ChromiumWindow& win, json bounds) {
    auto r = call(win.browser, "Browser.setWindowBounds", {{"windowId", win.window_id}, {"bounds", std::move(bounds)}});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The window manager carries a state change out after the engine has answered: wait (briefly)
  // until the engine reports the new state, so that a query right after sees it.
  Result<void> set_state(ChromiumWindow& win, const std::string& state) {
    if (auto r = set_bounds(win, {{"windowState", state}}); !r) return r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    while (std::chrono::steady_clock::now() < deadline) {
      auto bounds = get_bounds(win);
      if (!bounds) return std::unexpected(bounds.error());
      if ((*bounds)["windowState"] == state) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return {};
  }

  Result<void> change_state(const std::string& label, const std::string& state) {
    auto win = window(label);
    if (!win) return std::unexpected(win.error());
    ChromiumWindow& w = **win;
    if (!w.visible && !shared_->options.headless) {
      // A hidden window keeps the state as flags and takes it when shown.
      if (state == "minimized") w.minimized_hidden = true;
      else if (state == "maximized") w.maximized_hidden = true;
      else w.minimized_hidden = w.maximized_hidden = false;
      return {};
    }
    if (w.x_window) {
      // Through the window manager, answered once the window shows the new state.
      auto& x = *shared_->x11;
      if (state == "minimized") return x.iconify(w.x_window);
      if (state == "maximized") return x.set_maximized(w.x_window, true);
      auto flags = x.flags(w.x_window);
      if (!flags) return std::unexpected(flags.error());
      if (flags->minimized) return x.deiconify(w.x_window);
      if (flags->maximized) return x.set_maximized(w.x_window, false);
      return {};
    }
    auto bounds = get_bounds(w);
    if (!bounds) return std::unexpected(bounds.error());
    std::string now = (*bounds)["windowState"].get<std::string>();
    if (now == state) return {};
    // A state change goes through normal, as the engine refuses minimised -> maximised directly.
    if (now != "normal" && state != "normal")
      if (auto r = set_state(w, "normal"); !r) return r;
    return set_state(w, state);
  }

  Result<bool> state_is(const std::string& label, const std::string& state) {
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
    return (*bounds)["windowState"].get<std::string>() == state;
  }

  void retire(const std::shared_ptr<ChromiumBrowser>& browser) {
    browser->cdp->close(std::chrono::milliseconds(3000));
    browser->private_profile.reset();  // the engine is gone: its folder goes too
  }

  Shared shared_;
  std::unique_ptr<desktop::DesktopServices> desktop_;
};

}  // namespace

ChromiumControl::ChromiumControl(std::shared_ptr<ChromiumShared> shared) : shared_(std::move(shared)) {}

std::optional<ChromiumTray> ChromiumControl::tray(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->trays.find(id);
  if (it == shared_->trays.end()) return std::nullopt;
  return it->second;
}

std::vector<Menu> ChromiumControl::menus() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->menus;
}

void ChromiumControl::tray_event(const TrayIconEvent& event) {
  if (EventSink* sink = shared_->sink) sink->tray_event(event);
}

void ChromiumControl::menu_event(const std::string& tray_id, const std::string& item_id) {
  if (EventSink* sink = shared_->sink) sink->menu_event(tray_id, MenuEvent{item_id});
}

std::vector<std::pair<std::string, std::string>> ChromiumControl::notifications() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->notifications;
}

namespace {
Result<std::pair<std::shared_ptr<ChromiumBrowser>, std::string>> top_session(ChromiumShared& shared, const std::string& label) {
  std::lock_guard lock(shared.mutex);
  auto it = shared.windows.find(label);
  if (it == shared.windows.end() || it->second->session.empty()) return make_error("no window labelled " + label);
  return std::make_pair(it->second->browser, it->second->session);
}
}  // namespace

Result<nlohmann::json> ChromiumControl::evaluate(const std::string& label, const std::string& expression) {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  auto r = top->first->cdp->call("Runtime.evaluate",
                                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                                 top->second, shared_->options.timeout);
  if (!r) return std::unexpected(r.error());
  if (r->contains("exceptionDetails")) {
    const json& d = (*r)["exceptionDetails"];
    std::string text = d.contains("exception") ? d["exception"].value("description", d.value("text", std::string()))
                                               : d.value("text", std::string("exception"));
    return make_error(text);
  }
  return (*r)["result"].value("value", json(nullptr));
}

Result<std::vector<std::uint8_t>> ChromiumControl::screenshot(const std::string& label) {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  auto r = top->first->cdp->call("Page.captureScreenshot", {{"format", "png"}}, top->second, shared_->options.timeout);
  if (!r) return std::unexpected(r.error());
  return base64_decode((*r).value("data", std::string()));
}

Result<int> ChromiumControl::browser_pid(const std::string& label) const {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  return top->first->cdp->pid();
}

Result<int> ChromiumControl::page_count(const std::string& label) {
  auto top = top_session(*shared_, label);
  if (!top) return std::unexpected(top.error());
  auto r = top->first->cdp->call("Target.getTargets", json::object(), {}, shared_->options.timeout);
  if (!r) return std::unexpected(r.error());
  int pages = 0;
  for (const auto& info : (*r)["targetInfos"])
    if (info.value("type", std::string()) == "page") ++pages;
  return pages;
}

std::pair<std::unique_ptr<Backend>, ChromiumControl> make_chromium_backend_with_control(ChromiumOptions options) {
  auto shared = std::make_shared<ChromiumShared>();
  shared->options = std::move(options);
  return {std::make_unique<ChromiumBackend>(shared), ChromiumControl(shared)};
}

std::unique_ptr<Backend> make_chromium_backend(ChromiumOptions options) {
  return make_chromium_backend_with_control(std::move(options)).first;
}

}  // namespace deskview
