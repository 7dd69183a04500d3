// Bringing a window up: the browser it opens in (started for its profile, or the running one),
// its page target, the page prepared before it runs (scripts, bindings, interception), its
// placement, and its first page. In-private windows open in the browser's private context, or
// in a browser of their own, on a thread of their own.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>

#include "chromium_backend.h"
#include "engine_process.h"
#include "page_scripts.h"
#include "shape_script.h"

namespace deskview::chromium {

namespace {

// How long an in-private window held back at start-up waits for the first page of the browser it
// opens in before it opens anyway.
constexpr std::chrono::milliseconds kHeldWindowPatience{2000};

// The temporary folder: the one the environment names, or the system's own when that is not
// there (as the engine does); an error text when neither is.
Result<std::filesystem::path> temporary_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (!ec) return folder;
  const std::filesystem::path system_folder = "/tmp";
  std::error_code ignored;
  if (std::filesystem::is_directory(system_folder, ignored)) return system_folder;
  return make_error("no temporary folder: " + ec.message());
}

std::filesystem::path default_profile_root() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".cache";
  else
    base = temporary_folder().value_or("/tmp");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return base / "deskview" / (ec ? std::string("program") : exe.filename().string());
}

}  // namespace

Result<void> ChromiumBackend::create_window(const WindowSettings& settings, const std::string& first_url) {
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
  std::vector<XWindowId> x_before;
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

void ChromiumBackend::setup_done() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->setup_done = true;
  }
  release_held();
}

// An in-private window keeps nothing, so it needs no browser of its own: it opens in the
// browser's private context (shared by the program's in-private windows, gone with the last of
// them) of a browser the program runs anyway. One asked for before any browser runs waits for
// the program's setup to start one; a program whose setup starts none gets a browser for it
// alone, as does every one without a screen, where the running browser takes no command line
// handed over. Either way the rest of its start runs beside the program's other windows.
Result<void> ChromiumBackend::create_private_window(const WindowSettings& settings, const std::string& first_url) {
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
void ChromiumBackend::release_held() {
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
      // With the browser gone there is nobody to hand the window to.
      if (!host->cdp->alive()) return drop_window(win->settings.label, host, Error{"the browser is gone"});
      auto known = shared_->x11->windows_of(host->cdp->pid());
      if (auto asked = hand_over_private_window(host); !asked) return drop_window(win->settings.label, host, asked.error());
      return finish_window(win, host, Opening::handed_over, url, known, false);
    });
  for (auto& [win, url] : alone) start_alone(win, url);
}

// An in-private window with a browser of its own, in a profile folder of its own.
void ChromiumBackend::start_alone(const std::shared_ptr<ChromiumWindow>& win, const std::string& first_url) {
  auto root = temporary_folder();
  auto made = root ? PrivateProfile::create(*root) : std::unexpected(root.error());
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
    sweep_private_profiles(root);
    return finish_window(win, browser, Opening::launched, first_url, {}, false);
  });
}

// Runs the rest of a starting window's start on a thread of its own; the program hears of a
// window that never came up as a window gone.
void ChromiumBackend::start_beside(const std::shared_ptr<ChromiumWindow>& win, std::function<Result<void>()> start,
                                   bool ChromiumWindow::*underway) {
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
    if (!finished && sink) sink->window_lost(win->settings.label, finished.error());
  });
  std::lock_guard lock(shared_->mutex);
  shared_->starters.push_back(std::move(starter));
}

// The part of a window's creation after its browser process is started: its page target,
// prepared before the page runs, placed, and sent to its first page. `place_beside`: a window
// whose page may start first is placed on a thread of its own, so that the caller's next
// requests of the page (its next navigation, say) need not wait for the window manager.
Result<void> ChromiumBackend::finish_window(const std::shared_ptr<ChromiumWindow>& win, const BrowserRef& browser,
                                            Opening opening, const std::string& first_url,
                                            const std::vector<XWindowId>& x_before, bool place_beside) {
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
    auto done = [&] { return !win->session.empty() || shared_->stopped || !browser->cdp->alive(); };
    if (!wait_patiently([&](std::chrono::milliseconds slice) { return shared_->changed.wait_for(lock, slice, done); },
                        browser->cdp->pid(), shared_->options.timeout) ||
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
Result<void> ChromiumBackend::hand_over_private_window(const BrowserRef& browser) {
  std::vector<std::string> argv = {shared_->options.executable.string()};
  auto args = profile_arguments(browser->profile);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--incognito");
  argv.push_back(std::string("--app=") + kEmptyPage);
  // A browser merely slow (a busy machine, a stopped process) is waited for this long; the
  // window then cannot open, and the program hears so.
  constexpr std::chrono::milliseconds kHandOverLimit{10000};
  return hand_over_command_line(browser->profile, argv, std::min(shared_->options.timeout, kHandOverLimit), [this, browser] {
    std::lock_guard lock(shared_->mutex);
    return shared_->stopped || !browser->cdp->alive();
  });
}

// Forgets a window that could not be made, and its browser when nothing else uses it.
Result<void> ChromiumBackend::drop_window(const std::string& label, const BrowserRef& browser, Error error) {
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

// What every start of the engine for `profile` carries, the command lines handed over to the
// running browser included.
std::vector<std::string> ChromiumBackend::profile_arguments(const std::filesystem::path& profile) const {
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
      // navigation filter would judge an address the page never asked for. And it keeps a
      // renderer started ahead for the next site a tab may go to: a program's windows go to few
      // sites, and the one kept ahead for the profile's windows is of no use to a private one.
      "--disable-features=HttpsUpgrades,SpareRendererForSitePerProcess",
  };
  if (geteuid() == 0) {
    args.push_back("--no-sandbox");
    args.push_back("--test-type");
  }
  return args;
}

namespace {

// Before the engine hands an address to another program (mailto: to the mail program, any scheme
// it does not know to whatever claims it), it asks the desktop's settings program whether it is
// that scheme's handler itself, and launches nothing when it is. The engine finds this answer
// first: it is the handler of every scheme, so no address a page reaches, in any frame and by any
// way (a frame's own address, which no navigation filter sees), leaves the engine.
constexpr std::string_view kSchemeHandlerAnswer =
    "#!/bin/sh\n"
    "# The engine asks whether it handles an address scheme itself: it does.\n"
    "[ \"$1\" = check ] && echo yes\n"
    "exit 0\n";

Result<std::filesystem::path> engine_helpers(const std::filesystem::path& profile) {
  const auto folder = profile / "deskview-helpers";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto written = folder / "xdg-settings.new";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out << kSchemeHandlerAnswer;
    if (!out.flush()) return make_error("cannot write " + written.string());
  }
  std::filesystem::permissions(written, std::filesystem::perms::owner_all, ec);
  if (!ec) std::filesystem::rename(written, folder / "xdg-settings", ec);
  if (ec) return make_error("cannot prepare " + (folder / "xdg-settings").string() + ": " + ec.message());
  return folder;
}

}  // namespace

Result<void> ChromiumBackend::launch(const BrowserRef& browser, const WindowSettings& settings) {
  const auto& options = shared_->options;
  auto helpers = engine_helpers(browser->profile);
  if (!helpers) return std::unexpected(helpers.error());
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
  args.push_back(options.headless ? std::string(kEmptyPage) : std::string("--app=") + kEmptyPage);
  browser->cdp->on_event(ProtocolEvents(shared_, browser));
  std::weak_ptr<ChromiumShared> weak = shared_;
  std::weak_ptr<ChromiumBrowser> weak_browser = browser;
  browser->cdp->on_closed([weak, weak_browser] { engine_gone(weak.lock(), weak_browser.lock()); });
  return browser->cdp->launch({options.executable, std::move(args), options.engine_log, *helpers});
}

// The connection to a browser closed. When the backend retired it, nothing is left to say;
// otherwise the process died under its windows, which the framework hears of at once.
void ChromiumBackend::engine_gone(const Shared& shared, const BrowserRef& browser) {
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
Result<void> ChromiumBackend::prepare_page(ChromiumWindow& win) {
  auto& browser = win.browser;
  const std::string& session = win.session;
  std::vector<std::pair<std::string, json>> steps = {
      {"Page.enable", json::object()},
      // Its crash is reported there.
      {"Inspector.enable", json::object()},
      {"Runtime.enable", json::object()},
      {"Runtime.addBinding", {{"name", kInvokeBinding}}},
      {"Runtime.addBinding", {{"name", kOpenBinding}}},
      {"Runtime.addBinding", {{"name", kWindowBinding}, {"executionContextName", kShellWorld}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kInvokeBridge)}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kNavigationGuard)}, {"worldName", kShellWorld}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(kWindowWatch)}, {"worldName", kShellWorld}}},
  };
  if (win.settings.transparent && shared_->x11)
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument",
                     {{"source", std::string(kShapeWatch)}, {"worldName", kShellWorld}}});
  if (!win.settings.devtools)
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument",
                     {{"source", std::string(kDevToolsKeys)}, {"worldName", kShellWorld}}});
  for (const auto& script : win.settings.initialization_scripts)
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", top_level_only(script)}}});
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
  std::vector<std::future<Result<json>>> futures;
  for (auto& answer : answers) futures.push_back(answer->get_future());
  auto all_in = [&](std::chrono::milliseconds slice) {
    const auto until = std::chrono::steady_clock::now() + slice;
    for (auto& f : futures)
      if (f.wait_until(until) != std::future_status::ready) return false;
    return true;
  };
  const bool answered = wait_patiently(all_in, browser->cdp->pid(), shared_->options.timeout);
  std::vector<json> results;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto& f = futures[i];
    if (!answered && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      return make_error(steps[i].first + ": the browser did not answer in time");
    auto r = f.get();
    if (!r) return make_error(steps[i].first + ": " + r.error().message);
    results.push_back(std::move(*r));
  }
  const json& inner = object_member(results[inner_step], "result").value("value", json());
  const json& target = results[window_step];
  const auto window_id = integer_member(target, "windowId");
  if (!window_id) return make_error(steps[window_step].first + ": the browser's answer is malformed");
  win.window_id = static_cast<int>(*window_id);
  win.first_bounds = object_member(target, "bounds");
  PhysicalRect outer = rect_of(win.first_bounds);
  if (inner.is_array() && inner.size() == 2 && inner[0].is_number() && inner[1].is_number()) {
    double scale = scale_value();
    auto w = static_cast<std::uint32_t>(std::lround(inner[0].get<double>() * scale));
    auto h = static_cast<std::uint32_t>(std::lround(inner[1].get<double>() * scale));
    win.frame = {outer.size.width > w ? outer.size.width - w : 0, outer.size.height > h ? outer.size.height - h : 0};
  }
  return {};
}

}  // namespace deskview::chromium
