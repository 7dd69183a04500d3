// The Chromium backend's life (start, shutdown), how it finds its windows, the operations on a
// window's page, and the desktop's services. The rest of the backend lives beside it, one
// concern a file (see chromium_backend.h).
#include "chromium_backend.h"

#include <cstdlib>
#include <future>

#include "deskview/origin.h"
#include "engine_process.h"
#include "folder_dialog.h"

namespace deskview::chromium {

void send(const BrowserRef& browser, const std::string& method, json params, const std::string& session,
          CdpConnection::Callback done) {
  if (browser && browser->cdp) browser->cdp->send(method, std::move(params), session, std::move(done));
  else if (done) done(make_error("the browser is gone"));
}

std::optional<std::string> engine_url(const std::string& url) {
  const std::string custom = std::string(kCustomScheme) + "://" + std::string(kCustomSchemeHost) + "/";
  if (url.rfind(custom, 0) == 0) return std::string(kLocalAppHttpsOrigin) + "/" + url.substr(custom.size());
  for (const char* scheme : {"https:", "http:", "about:", "data:", "blob:"})
    if (url.rfind(scheme, 0) == 0) return url;
  return std::nullopt;
}

Result<void> ChromiumBackend::start(EventSink& sink) {
  if (!std::filesystem::exists(shared_->options.executable))
    return make_error("Chromium is not installed at " + shared_->options.executable.string());
  if (!shared_->options.headless && !std::getenv("DISPLAY"))
    return make_error("a Chromium window needs a display ($DISPLAY is not set)");
  if (!shared_->options.headless && !shared_->x11) {
    // The display gone, every window of every browser is: the program hears so as when its
    // engine is lost.
    std::weak_ptr<ChromiumShared> weak = shared_;
    auto x11 = X11Windows::open(shared_->options.timeout, [weak] {
      auto shared = weak.lock();
      if (!shared) return;
      std::vector<BrowserRef> browsers;
      {
        std::lock_guard lock(shared->mutex);
        for (const auto& [key, browser] : shared->browsers) browsers.push_back(browser);
      }
      for (const auto& browser : browsers) engine_gone(shared, browser);
    });
    if (!x11) return std::unexpected(x11.error());
    shared_->x11 = std::move(*x11);
  }
  desktop_ = std::make_unique<desktop::DesktopServices>(sink, shared_->options.timeout);
  std::lock_guard lock(shared_->mutex);
  shared_->sink = &sink;
  return {};
}

void ChromiumBackend::shutdown() {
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

void ChromiumBackend::retire(const BrowserRef& browser) {
  browser->cdp->close(std::chrono::milliseconds(3000));
  browser->private_profile.reset();  // the engine is gone: its folder goes too
}

// Lock held.
Result<void> ChromiumBackend::refuse_label(const std::string& label) const {
  if (shared_->stopped) return make_error("the backend has shut down");
  if (shared_->windows.contains(label)) return make_error("a window labelled " + label + " already exists");
  return {};
}

// The window while it is still coming up, else none.
std::shared_ptr<ChromiumWindow> ChromiumBackend::starting_window(const std::string& label) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->windows.find(label);
  return it != shared_->windows.end() && it->second->starting ? it->second : nullptr;
}

// The window, once it is up: one still starting is waited for (its start has the same time
// limit as any engine request), unless it is closing: a window whose engine died under its
// start never comes up. `page_only`: what is asked concerns the page alone, which runs while the
// window is placed.
Result<std::shared_ptr<ChromiumWindow>> ChromiumBackend::window(const std::string& label, bool page_only) const {
  std::unique_lock lock(shared_->mutex);
  auto underway = [&](const ChromiumWindow& w) { return w.starting || (w.placing && !page_only); };
  auto waiting = [&] {
    auto it = shared_->windows.find(label);
    return it != shared_->windows.end() && underway(*it->second) && !it->second->closing && !shared_->stopped;
  };
  shared_->changed.wait_for(lock, shared_->options.timeout, [&] { return !waiting(); });
  auto it = shared_->windows.find(label);
  if (it == shared_->windows.end() || it->second->session.empty() || underway(*it->second))
    return make_error("no window labelled " + label);
  return it->second;
}

bool wait_patiently(const std::function<bool(std::chrono::milliseconds)>& ready, int pid, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kSlice{100};
  for (auto left = limit;;) {
    const auto slice = std::min(left, kSlice);
    if (ready(slice)) return true;
    if (!process_stopped(pid)) left -= slice;
    if (left.count() <= 0) return ready(std::chrono::milliseconds(0));
  }
}

Result<json> ChromiumBackend::call(const BrowserRef& browser, const std::string& method, json params,
                                   const std::string& session) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto answer = promise->get_future();
  browser->cdp->send(method, std::move(params), session, [promise](Result<json> r) { promise->set_value(std::move(r)); });
  const bool answered = wait_patiently(
      [&](std::chrono::milliseconds slice) { return answer.wait_for(slice) == std::future_status::ready; },
      browser->cdp->pid(), shared_->options.timeout);
  if (!answered) return make_error(method + ": the browser did not answer in time");
  return answer.get();
}

Result<void> ChromiumBackend::navigate(const std::string& label, const std::string& url) {
  auto win = window(label, true);
  if (!win) return std::unexpected(win.error());
  if (!engine_url(url)) return make_error("the engine cannot show " + url);
  start_navigation(*win, url);
  return {};
}

// The program's navigation `url`, or (none) the window's first page if nothing replaced it yet:
// whichever is sent first, the first page never follows a navigation of the program's.
void ChromiumBackend::start_navigation(const std::shared_ptr<ChromiumWindow>& win, const std::optional<std::string>& url) {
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

Result<std::string> ChromiumBackend::url(const std::string& label) {
  auto win = window(label, true);
  if (!win) return std::unexpected(win.error());
  std::lock_guard lock(shared_->mutex);
  return (*win)->url;
}

Result<void> ChromiumBackend::eval(const std::string& label, std::string script) {
  auto win = window(label, true);
  if (!win) return std::unexpected(win.error());
  send((*win)->browser, "Runtime.evaluate", {{"expression", std::move(script)}}, (*win)->session);
  return {};
}

Result<void> ChromiumBackend::create_menu(const Menu& menu) {
  std::lock_guard lock(shared_->mutex);
  shared_->menus.push_back(menu);
  return {};
}

// The engine has no tray: the desktop shows the icon (the session bus's tray or the X system
// tray). The record lets ChromiumControl read it back and play clicks where no tray exists.
Result<void> ChromiumBackend::create_tray(const TraySettings& settings) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->trays[settings.id] = ChromiumTray{settings};
  }
  if (desktop_) desktop_->add_tray(settings);
  return {};
}

Result<void> ChromiumBackend::set_tray_menu(const std::string& id, const std::optional<Menu>& menu) {
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->trays.find(id);
    if (it == shared_->trays.end()) return make_error("no tray icon with the id " + id);
    it->second.settings.menu = menu;
  }
  if (desktop_) desktop_->set_tray_menu(id, menu);
  return {};
}

void ChromiumBackend::set_identity(const std::string& app_name, const std::optional<Image>& icon) {
  if (desktop_) desktop_->set_identity(app_name, icon);
}

// Through the desktop's notification service on the session bus.
Result<void> ChromiumBackend::show_notification(const std::string& title, const std::string& body) {
  if (!desktop_) return make_error("the backend has shut down");
  if (auto shown = desktop_->show_notification(title, body); !shown) return shown;
  std::lock_guard lock(shared_->mutex);
  shared_->notifications.emplace_back(title, body);
  return {};
}

// The desktop's folder chooser, owned by the program window whose handle is given.
FolderPickResult ChromiumBackend::pick_folder(const std::string& owner_handle, const std::filesystem::path& start,
                                              const std::string& title, const std::string& ok_label) {
  if (!shared_->x11)
    return std::unexpected(FolderPickFailure{FolderPickFailure::Step::prepare, Error{"the folder dialog needs a display"}});
  XWindowId owner = 0;
  if (owner_handle.rfind("x11:", 0) == 0) owner = std::strtoul(owner_handle.c_str() + 4, nullptr, 10);
  return chromium::pick_folder(shared_->x11.get(), owner, start, title, ok_label);
}

}  // namespace deskview::chromium

namespace deskview {

std::pair<std::unique_ptr<Backend>, ChromiumControl> make_chromium_backend_with_control(ChromiumOptions options) {
  auto shared = std::make_shared<ChromiumShared>();
  shared->options = std::move(options);
  return {std::make_unique<chromium::ChromiumBackend>(shared), ChromiumControl(shared)};
}

std::unique_ptr<Backend> make_chromium_backend(ChromiumOptions options) {
  return make_chromium_backend_with_control(std::move(options)).first;
}

}  // namespace deskview
