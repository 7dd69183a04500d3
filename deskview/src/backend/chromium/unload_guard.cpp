// The close a user asks for. Every top document carries an unload guard (see page_scripts.h), so
// the engine asks before it unloads one. A prompt while a navigation is under way, or while the
// backend itself closes the window, is answered at once; any other prompt is the user closing
// the window, and the program decides. The engine closes the window itself once the prompt is
// accepted. Here too: the navigations the guard lets pass unasked, and the backend's own close.
#include "chromium_backend.h"

namespace deskview::chromium {

// Not awaited. The engine asks the unload guard first: the next prompt is this navigation's,
// not a close, unless the engine answers the request without one (a same-document change).
void begin_navigation(const Shared& shared, const std::shared_ptr<ChromiumWindow>& win, const std::string& url) {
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

// The window whose top frame `frame` is, when `session` is that window's page; lock held.
std::shared_ptr<ChromiumWindow> ProtocolEvents::top_window(ChromiumShared& shared, const std::string& session,
                                                           const std::string& frame) {
  auto it = shared.sessions.find(session);
  if (it == shared.sessions.end() || !it->second.top || frame != it->second.target_id) return nullptr;
  auto win = shared.windows.find(it->second.label);
  if (win == shared.windows.end() || win->second->session != session) return nullptr;
  return win->second;
}

// The request comes from the document that made it: a frame of another site (in a process of
// its own) that sends the top document elsewhere reports it on its own session, naming the top
// frame as the one to navigate.
void ProtocolEvents::frame_requested_navigation(const Shared& shared, const BrowserRef&, const json& params,
                                                const std::string& session) {
  std::lock_guard lock(shared->mutex);
  if (text_member(params, "disposition") != "currentTab") return;
  if (auto win = top_window(*shared, session, text_member(params, "frameId")))
    win->page_navigation = std::chrono::steady_clock::now();
}

// A step through the history (the page's history.back(), the user's Alt+Left) is requested of
// the engine by nobody the backend hears of; it starts before its unload prompt. So is a reload
// the user asks for, and a navigation of the top that a frame in another process asks for (the
// frame's own request may come too late, or not at all). Same-document ones unload nothing.
void ProtocolEvents::frame_started_navigating(const Shared& shared, const BrowserRef&, const json& params,
                                              const std::string& session) {
  const std::string type = text_member(params, "navigationType");
  if (type == "sameDocument" || type == "historySameDocument") return;
  std::lock_guard lock(shared->mutex);
  if (auto win = top_window(*shared, session, text_member(params, "frameId"))) {
    win->page_navigation = std::chrono::steady_clock::now();
    if (type == "differentDocument") return;
    if (type == "historyDifferentDocument")
      win->traversal = text_member(params, "url");
    else
      win->traversal.reset();
  }
}

void ProtocolEvents::dialog_opening(const Shared& shared, const BrowserRef& browser, const json& params,
                                    const std::string& session) {
  if (text_member(params, "type") != "beforeunload") return;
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
    ask_navigation_filter(*shared->sink, label, *traversal, [browser, session](bool allow) {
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

Result<void> ChromiumBackend::destroy_window(const std::string& label) {
  std::shared_ptr<ChromiumWindow> win;
  std::shared_ptr<ChromiumBrowser> retired;
  bool prompted = false;
  auto started = window(label);
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->windows.find(label);
    if (it == shared_->windows.end()) return make_error("no window labelled " + label);
    // One whose engine died while it came up goes all the same, and its dead browser with it.
    if (!started && !it->second->closing) return std::unexpected(started.error());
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

}  // namespace deskview::chromium
