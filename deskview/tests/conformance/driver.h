#pragma once
// One application, two engines: a Driver plays the page, the user and the system against a
// window of an application built on one backend, so that the same test code states what both
// backends promise. The headless driver acts through HeadlessDriver, as the engine would report
// it; the Chromium driver makes the real page, window manager and process do it.
//
// Every page action is asynchronous, as in an engine: a test waits for what the program sees
// (its filters asked, its window events) or for what the page shows, never for a fixed time.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../chromium/chromium_test_support.h"
#include "deskview/backend.h"
#include "deskview/testing/chromium_control.h"
#include "deskview/testing/headless.h"

namespace conformance {

using json = nlohmann::json;

// How a call the page sent ended, as the page saw it.
struct CallOutcome {
  bool answered = false;
  bool ok = false;
  json value;  // the result, or the error text
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string name() const = 0;
  // Empty when the driver can run here, else why not.
  virtual std::string unavailable() const = 0;
  // The backend the application is built on; called once per test. An engine that is a program
  // of its own finds its helpers in `helpers` (where the test puts its stand-ins).
  virtual std::unique_ptr<deskview::Backend> make_backend(const std::string& test_name,
                                                          const std::filesystem::path& helpers) = 0;

  // What the window's page shows (its URL), and whether it has loaded.
  virtual std::string page_url(const std::string& label) = 0;
  virtual bool page_loaded(const std::string& label) = 0;

  // The page's own doings.
  virtual void page_navigates(const std::string& label, const std::string& url) = 0;  // location.href = url
  virtual void page_goes_back(const std::string& label) = 0;                            // history.back()
  virtual json page_opens_window(const std::string& label, const std::string& url) = 0;  // window.open's answer
  // A link aimed at a new window, followed; false where a page cannot do that (nothing happened).
  virtual bool page_follows_new_window_link(const std::string& label, const std::string& url) = 0;
  // `text` goes through the engine's call channel as the page's bridge sends it; its id must be 1.
  virtual CallOutcome page_sends(const std::string& label, const std::string& text) = 0;
  // The same with a text the page makes itself: `head`, `unit` `count` times, then `tail`.
  virtual CallOutcome page_sends_long(const std::string& label, const std::string& head, const std::string& unit,
                                      std::size_t count, const std::string& tail) = 0;

  // Whether the engine shows frames and may hand an address to another program.
  virtual bool has_frames() const = 0;
  // The page goes to `url`, which the server answers with a redirect to `to`.
  virtual void page_follows_redirect(const std::string& label, const std::string& url, const std::string& to) = 0;
  // A frame of another origin in the page, sandboxed with allow-scripts and allow-top-navigation,
  // sends the top document to `url` as it loads (`frame_url`: the frame's own page, where the
  // driver needs one).
  virtual void frame_steers_top(const std::string& label, const std::string& frame_url, const std::string& url) = 0;

  // What the page that is shown, which tries from its first moment to use what only a user's
  // gesture allows, got without any input (its `window.__unprompted` once done); null where the
  // engine runs no page script.
  virtual json page_unprompted(const std::string& label) = 0;
  // Whether the window covers the whole screen as the user sees it; false where there is no screen.
  virtual bool window_fills_screen(const std::string& label) = 0;

  // The user's and the system's doings; false where this driver cannot play them here.
  virtual bool user_closes(const std::string& label) = 0;
  virtual bool user_goes_back(const std::string& label) = 0;
  virtual void engine_dies() = 0;
  // The process of the window's page dies (killed, as when it runs out of memory).
  virtual void page_crashes(const std::string& label) = 0;
  // The engine destroys the window on its own: its page dies again right after it was brought back.
  virtual void engine_destroys_window(const std::string& label) = 0;
  // Processes the engine runs as (none for an engine in memory).
  virtual std::vector<int> engine_processes() = 0;
};

inline std::string percent_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Processes of a process group, with their executables.
inline std::vector<std::pair<int, std::string>> group_processes(int group) {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (getpgid(pid) != group) continue;
    std::error_code link_error;
    out.emplace_back(pid, std::filesystem::read_symlink(entry.path() / "exe", link_error).string());
  }
  return out;
}

class HeadlessConformanceDriver final : public Driver {
 public:
  std::string name() const override { return "headless"; }
  std::string unavailable() const override { return {}; }
  std::unique_ptr<deskview::Backend> make_backend(const std::string&, const std::filesystem::path&) override {
    auto [backend, driver] = deskview::make_headless_backend();
    driver_.emplace(driver);
    return std::move(backend);
  }
  std::string page_url(const std::string& label) override {
    auto w = driver_->window(label);
    return w ? w->url : std::string();
  }
  bool page_loaded(const std::string& label) override { return driver_->window(label).has_value(); }
  void page_navigates(const std::string& label, const std::string& url) override { (void)driver_->navigation(label, url); }
  void page_goes_back(const std::string& label) override { (void)driver_->history_back(label); }
  // The engine hands the page nothing for a refused window; the filter is told.
  json page_opens_window(const std::string& label, const std::string& url) override {
    driver_->new_window(label, url);
    return nullptr;
  }
  bool page_follows_new_window_link(const std::string& label, const std::string& url) override {
    driver_->new_window(label, url);
    return true;
  }
  void frame_steers_top(const std::string& label, const std::string&, const std::string& url) override {
    (void)driver_->navigation(label, url);
  }
  bool has_frames() const override { return false; }
  void page_follows_redirect(const std::string& label, const std::string& url, const std::string& to) override {
    (void)driver_->redirected_navigation(label, url, to);
  }
  CallOutcome page_sends(const std::string& label, const std::string& text) override {
    auto outcome = driver_->invoke_text(label, page_url(label), text);
    // Calls are answered in order: once a later one is, an answer to this one would be in.
    (void)driver_->invoke(label, page_url(label), "echo", nullptr).get();
    if (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    auto got = outcome.get();
    return {true, got.ok, got.value};
  }
  CallOutcome page_sends_long(const std::string& label, const std::string& head, const std::string& unit,
                              std::size_t count, const std::string& tail) override {
    std::string text = head;
    text.reserve(head.size() + unit.size() * count + tail.size());
    for (std::size_t i = 0; i < count; ++i) text += unit;
    text += tail;
    return page_sends(label, text);
  }
  json page_unprompted(const std::string&) override { return nullptr; }
  bool window_fills_screen(const std::string&) override { return false; }
  bool user_closes(const std::string& label) override {
    driver_->close_request(label);
    return true;
  }
  bool user_goes_back(const std::string& label) override {
    (void)driver_->history_back(label);
    return true;
  }
  void engine_dies() override { driver_->lose_engine(); }
  void page_crashes(const std::string& label) override { driver_->crash_page(label); }
  void engine_destroys_window(const std::string& label) override {
    driver_->lose_window(label, "the page's process died again right after it was brought back");
  }
  std::vector<int> engine_processes() override { return {}; }

 private:
  std::optional<deskview::HeadlessDriver> driver_;
};

class ChromiumConformanceDriver final : public Driver {
 public:
  std::string name() const override { return "chromium"; }
  std::string unavailable() const override {
    return chromium_test::have_chromium() ? std::string() : std::string("Chromium is not installed");
  }
  std::unique_ptr<deskview::Backend> make_backend(const std::string& test_name, const std::filesystem::path& helpers) override {
    std::string name = "conformance-" + test_name;
    std::replace(name.begin(), name.end(), '/', '-');
    auto options = chromium_test::engine_options(name);
    // The engine looks for the programs it hands addresses to beside itself.
    const auto beside = helpers / "chromium";
    std::error_code ec;
    std::filesystem::remove(beside, ec);
    std::filesystem::create_symlink(options.executable, beside, ec);
    if (!ec) options.executable = beside;
    auto [backend, control] = deskview::make_chromium_backend_with_control(options);
    control_.emplace(control);
    return std::move(backend);
  }
  std::string page_url(const std::string& label) override {
    auto v = eval(label, "location.href");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  bool page_loaded(const std::string& label) override { return eval(label, "document.readyState") == json("complete"); }
  void page_navigates(const std::string& label, const std::string& url) override {
    eval(label, "location.href = " + json(url).dump() + "; 0");
  }
  void page_goes_back(const std::string& label) override { eval(label, "history.back(); 0"); }
  json page_opens_window(const std::string& label, const std::string& url) override {
    return eval(label, "(w => w === null ? null : 'a window')(window.open(" + json(url).dump() + "))");
  }
  bool page_follows_new_window_link(const std::string& label, const std::string& url) override {
    eval(label, "(() => { const a = document.createElement('a'); a.href = " + json(url).dump() +
                    "; a.target = '_blank'; document.body.append(a); a.click(); a.remove(); return 0; })()");
    return true;
  }
  void page_follows_redirect(const std::string& label, const std::string& url, const std::string&) override {
    page_navigates(label, url);
  }
  // A frame the page writes itself, sandboxed: the engine gives it an origin of its own, and
  // a process of its own.
  void frame_steers_top(const std::string& label, const std::string&, const std::string& url) override {
    const std::string doc = "<script>top.location = " + json(url).dump() + ";</script>";
    eval(label, "(() => { const f = document.createElement('iframe'); f.sandbox = 'allow-scripts allow-top-navigation';"
                " f.srcdoc = " + json(doc).dump() + "; document.body.append(f); return 0; })()");
  }
  bool has_frames() const override { return true; }
  CallOutcome page_sends(const std::string& label, const std::string& text) override {
    return sends(label, json(text).dump());
  }
  CallOutcome page_sends_long(const std::string& label, const std::string& head, const std::string& unit,
                              std::size_t count, const std::string& tail) override {
    return sends(label, json(head).dump() + " + " + json(unit).dump() + ".repeat(" + std::to_string(count) + ") + " +
                            json(tail).dump());
  }
  // `text`: the expression of the text the page sends.
  CallOutcome sends(const std::string& label, const std::string& text) {
    // A fresh document numbers the bridge's calls from 1: its first call stays unanswered by the
    // program ('hold'), so the answer to `text`, which claims id 1, is what settles it.
    eval(label, "window.__stale = true; location.reload(); 0");
    if (!chromium_test::wait_until([&] { return eval(label, "window.__stale === undefined && document.readyState === 'complete'") == json(true); }))
      return {};
    json got = eval(label, "(async () => {"
                           "  let outcome = null;"
                           "  window.__DESKVIEW__.invoke('hold', {}).then(v => { outcome = {ok: true, value: v}; },"
                           "                                           e => { outcome = {ok: false, value: e}; });"
                           "  window.__deskview_ipc(" + text + ");"
                           "  await window.__DESKVIEW__.invoke('echo', null);"
                           "  return outcome;"
                           "})()");
    if (!got.is_object()) return {};
    return {true, got.value("ok", false), got.value("value", json())};
  }
  json page_unprompted(const std::string& label) override {
    if (!chromium_test::wait_until([&] { return eval(label, "window.__unprompted?.done === true") == json(true); }))
      return "the page never finished trying";
    return eval(label, "window.__unprompted");
  }
  bool window_fills_screen(const std::string& label) override {
    if (!chromium_test::have_display() || std::system("command -v xdotool >/dev/null 2>&1") != 0) return false;
    std::string x = x_window(label);
    if (x.empty()) return false;
    // "Geometry: 640x480" against the screen's "1920 1080".
    std::string window = chromium_test::shell_output("xdotool getwindowgeometry " + x + " | sed -n 's/.*Geometry: //p'");
    std::string screen = chromium_test::shell_output("xdotool getdisplaygeometry | tr ' ' x");
    return !window.empty() && window == screen;
  }
  bool user_closes(const std::string& label) override {
    if (!chromium_test::have_display() || !wm_.available() || std::system("command -v xdotool >/dev/null 2>&1") != 0)
      return false;
    std::string x = x_window(label);
    return !x.empty() && chromium_test::close_through_window_manager(x);
  }
  bool user_goes_back(const std::string& label) override {
    if (!chromium_test::have_display() || !wm_.available() || std::system("command -v xdotool >/dev/null 2>&1") != 0)
      return false;
    std::string x = x_window(label);
    return !x.empty() && std::system(("xdotool windowactivate --sync " + x + " >/dev/null 2>&1 && xdotool key --clearmodifiers alt+Left").c_str()) == 0;
  }
  void engine_dies() override {
    if (auto pid = control_->browser_pid("main")) ::kill(*pid, SIGKILL);
  }
  void page_crashes(const std::string& label) override { (void)control_->crash_page(label); }
  void engine_destroys_window(const std::string& label) override {
    eval(label, "window.__before = true; 0");
    page_crashes(label);
    chromium_test::wait_until([&] { return eval(label, "window.__before === undefined && document.readyState === 'complete'") == json(true); });
    page_crashes(label);
  }
  std::vector<int> engine_processes() override {
    std::vector<int> out;
    if (!browser_) browser_ = control_->browser_pid("main").value_or(0);
    if (*browser_ > 0)
      for (const auto& [pid, exe] : group_processes(*browser_)) out.push_back(pid);
    return out;
  }
  int browser() {
    engine_processes();
    return browser_.value_or(0);
  }

 private:
  json eval(const std::string& label, const std::string& expression) {
    auto r = control_->evaluate(label, expression);
    return r ? *r : json("error: " + r.error().message);
  }
  std::string x_window(const std::string& label) {
    int pid = control_->browser_pid(label).value_or(0);
    json title = eval(label, "document.title");
    std::string x;
    chromium_test::wait_until([&] { return !(x = chromium_test::x_window(pid, title.is_string() ? title.get<std::string>() : "")).empty(); }, 5000);
    return x;
  }

  std::optional<deskview::ChromiumControl> control_;
  std::optional<int> browser_;
  chromium_test::WindowManager wm_;
};

inline std::unique_ptr<Driver> make_driver(const std::string& name) {
  if (name == "chromium") return std::make_unique<ChromiumConformanceDriver>();
  return std::make_unique<HeadlessConformanceDriver>();
}

}  // namespace conformance
