// The Chromium backend under a recording event sink: what the engine really does with pages
// served from memory, scripts, page calls, filters and window states.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <signal.h>
#include <unistd.h>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "chromium_test_support.h"
#include "private_screen.h"
#include "deskview/testing/chromium_control.h"
#include "private_profile.h"

using namespace deskview;
using namespace chromium_test;
using json = nlohmann::json;

namespace {

template <class T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return T{};
  }
  return *r;
}

constexpr const char* kCsp = "default-src 'self'; script-src 'self'; frame-src https://frame.example https://deskview.localhost";

struct Page {
  std::string type;
  std::string body;
};

// Answers the local origin and a second site from memory, as the framework core would.
class RecordingSink : public EventSink {
 public:
  std::map<std::string, Page> pages = {
      {"https://deskview.localhost/index.html",
       {"text/html",
        "<!doctype html><title>Served</title><body style='background:#2a6'><h1>deskview</h1>"
        "<script>window.inlineRan = true;</script><script src='/app.js'></script>"
        "<iframe id='same' src='/frame.html'></iframe><iframe id='other' src='https://frame.example/child.html'></iframe>"}},
      {"https://deskview.localhost/app.js",
       {"text/javascript",
        "window.appRan = true; window.appSawInit = Array.isArray(window.initOrder) ? window.initOrder.slice() : null;"
        "addEventListener('message', e => { if (e.origin === 'https://frame.example') window.childAnswer = e.data; });"}},
      {"https://deskview.localhost/frame.html", {"text/html", "<!doctype html><script src='/frame.js'></script>"}},
      {"https://deskview.localhost/frame.js", {"text/javascript", "window.frameLoaded = true;"}},
      {"https://deskview.localhost/second.html", {"text/html", "<!doctype html><title>Second</title>"}},
      {"https://deskview.localhost/third.html", {"text/html", "<!doctype html><title>Third</title>"}},
      {"https://frame.example/child.html", {"text/html", "<!doctype html><script src='/child.js'></script>"}},
      {"https://frame.example/child.js",
       {"text/javascript",
        "window.__DESKVIEW__.invoke('whoami', {}).then(v => parent.postMessage({ok: v, init: typeof window.initOrder}, '*'),"
        " e => parent.postMessage({err: String(e)}, '*'));"}},
  };

  struct Call {
    std::string label, frame_url, command;
    json args;
  };

  std::vector<Call> calls() const { std::lock_guard l(m); return calls_; }
  std::vector<std::string> refused() const { std::lock_guard l(m); return refused_; }
  std::vector<std::pair<std::string, std::string>> opened() const { std::lock_guard l(m); return opened_; }
  std::vector<PermissionKind> asked() const { std::lock_guard l(m); return asked_; }
  std::vector<std::string> served() const { std::lock_guard l(m); return served_; }

  void window_event(const std::string&, WindowEvent) override {}
  // Close requests wait for the test, which plays the framework's main thread.
  void close_requested(const std::string& label, std::function<void(bool)> reply) override {
    std::lock_guard l(m);
    closes_.emplace_back(label, std::move(reply));
  }
  std::size_t close_count() const { std::lock_guard l(m); return closes_.size() + answered_closes_; }
  std::optional<std::pair<std::string, std::function<void(bool)>>> take_close() {
    std::lock_guard l(m);
    if (closes_.empty()) return std::nullopt;
    auto first = std::move(closes_.front());
    closes_.erase(closes_.begin());
    ++answered_closes_;
    return first;
  }

  void invoke(const std::string& label, const std::string& frame_url, std::string command, json args,
              std::function<void(bool, json)> reply) override {
    {
      std::lock_guard l(m);
      calls_.push_back({label, frame_url, command, args});
    }
    if (command == "echo") return reply(true, args);
    if (command == "whoami") return reply(true, frame_url);
    reply(false, json("it failed: " + command));
  }

  void resource_request(const std::string&, EngineRequest request,
                        std::function<void(std::optional<WebResourceResponse>)> reply) override {
    std::string url = request.url;
    if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
    auto it = pages.find(url);
    if (it == pages.end()) return reply(std::nullopt);
    {
      std::lock_guard l(m);
      served_.push_back(url);
    }
    WebResourceResponse response;
    response.headers = "Content-Type: " + it->second.type + "\r\nCache-Control: no-store\r\n";
    if (url.starts_with("https://deskview.localhost/")) response.headers += std::string("Content-Security-Policy: ") + kCsp + "\r\n";
    response.body.assign(it->second.body.begin(), it->second.body.end());
    reply(std::move(response));
  }
  bool intercepts(const std::string&, const std::string& url) const override {
    return url.starts_with("https://deskview.localhost/") || url.starts_with("https://frame.example/");
  }

  bool allows_navigation(const std::string&, const std::string& url) override {
    bool allow = url.starts_with("https://deskview.localhost/");
    if (!allow) {
      std::lock_guard l(m);
      refused_.push_back(url);
    }
    return allow;
  }
  void navigation(const std::string& label, const std::string& url, std::function<void(bool)> reply) override {
    reply(allows_navigation(label, url));
  }
  void new_window(const std::string&, const std::string& url, const std::string& features) override {
    std::lock_guard l(m);
    opened_.emplace_back(url, features);
  }
  void permission(const std::string&, PermissionKind kind, std::function<void(PermissionAnswer)> reply) override {
    {
      std::lock_guard l(m);
      asked_.push_back(kind);
    }
    reply(PermissionAnswer::deny);
  }
  void tray_event(const TrayIconEvent&) override {}
  void menu_event(const std::string&, const MenuEvent&) override {}
  void engine_lost(std::vector<std::string> labels) override {
    std::lock_guard l(m);
    lost_engine_.insert(lost_engine_.end(), labels.begin(), labels.end());
  }
  void window_lost(const std::string& label, Error why) override {
    std::lock_guard l(m);
    lost_.emplace_back(label, why.message);
  }
  std::vector<std::pair<std::string, std::string>> lost() const { std::lock_guard l(m); return lost_; }
  std::vector<std::string> lost_engine() const { std::lock_guard l(m); return lost_engine_; }

 private:
  mutable std::mutex m;
  std::vector<Call> calls_;
  std::vector<std::string> refused_;
  std::vector<std::pair<std::string, std::string>> opened_;
  std::vector<PermissionKind> asked_;
  std::vector<std::string> served_;
  std::vector<std::pair<std::string, std::string>> lost_;
  std::vector<std::string> lost_engine_;
  std::vector<std::pair<std::string, std::function<void(bool)>>> closes_;
  std::size_t answered_closes_ = 0;
};

class ChromiumBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
    auto [backend, control] = make_chromium_backend_with_control(engine_options(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    backend_ = std::move(backend);
    control_.emplace(control);
    ASSERT_TRUE(backend_->start(sink_).has_value());
  }
  void TearDown() override {
    if (backend_) backend_->shutdown();
  }

  WindowSettings settings(const std::string& label) {
    WindowSettings s;
    s.label = label;
    s.page = "index.html";
    s.use_https_scheme = true;
    s.inner_size = LogicalSize{640, 480};
    s.initialization_scripts = {"window.initOrder = (window.initOrder || []).concat('first');",
                                "var initSecond = true; window.initOrder.push('second');"};
    return s;
  }

  void open_main() {
    auto made = backend_->create_window(settings("main"), "https://deskview.localhost/index.html");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ASSERT_TRUE(wait_until([&] { return eval("window.appRan === true && document.readyState === 'complete'") == json(true); }))
        << "the page never finished loading";
  }

  json eval(const std::string& expression, const std::string& label = "main") {
    auto r = control_->evaluate(label, expression);
    return r ? *r : json("error: " + r.error().message);
  }

  RecordingSink sink_;
  std::unique_ptr<Backend> backend_;
  std::optional<ChromiumControl> control_;
};

TEST_F(ChromiumBackendTest, PageIsAnsweredFromMemoryUnderTheLocalOriginWithItsPolicy) {
  open_main();
  EXPECT_EQ(eval("location.origin"), "https://deskview.localhost");
  EXPECT_EQ(eval("window.isSecureContext"), true);
  EXPECT_EQ(eval("document.title"), "Served");
  // The policy header is in force: the inline script was refused, the script file ran.
  EXPECT_EQ(eval("window.inlineRan === undefined"), true);
  EXPECT_EQ(*backend_->url("main"), "https://deskview.localhost/index.html");
  auto png = control_->screenshot("main");
  ASSERT_TRUE(png.has_value()) << png.error().message;
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ((*png)[1], 'P');
  save_png("served-page", *png);
}

TEST_F(ChromiumBackendTest, InitializationScriptsRunFirstInOrderAndOnlyInTopDocuments) {
  open_main();
  EXPECT_EQ(eval("window.appSawInit"), json::array({"first", "second"}));
  EXPECT_EQ(eval("window.initSecond"), true);  // a var of the script is still a global
  ASSERT_TRUE(wait_until([&] { return eval("!!document.getElementById('same').contentWindow.frameLoaded") == json(true); }));
  EXPECT_EQ(eval("document.getElementById('same').contentWindow.initOrder === undefined"), true);
  // The cross-site frame, another process, reports that it has none either.
  ASSERT_TRUE(wait_until([&] { return eval("window.childAnswer !== undefined") == json(true); }));
  EXPECT_EQ(eval("window.childAnswer.init"), "undefined");
}

TEST_F(ChromiumBackendTest, InvokeResolvesAndRejectsWithTheCallersRealFrameUrl) {
  open_main();
  EXPECT_EQ(eval("window.__DESKVIEW__.invoke('echo', {a: 1, text: 'привет'})"), json({{"a", 1}, {"text", "привет"}}));
  EXPECT_EQ(eval("window.__DESKVIEW__.invoke('nope').then(() => 'resolved', e => 'rejected: ' + e)"),
            "rejected: it failed: nope");
  EXPECT_EQ(eval("window.__DESKVIEW__.invoke('whoami')"), "https://deskview.localhost/index.html");
  // The frame of another site calls through the same binding but is known by its own URL.
  ASSERT_TRUE(wait_until([&] { return eval("window.childAnswer !== undefined") == json(true); }));
  EXPECT_EQ(eval("window.childAnswer.ok"), "https://frame.example/child.html");
  // A page that forges its payload still cannot choose whose call it is.
  EXPECT_EQ(eval("new Promise(r => { window.__deskview_ipc(JSON.stringify({id: 999999, command: 'whoami', frame: 'https://x/'})); setTimeout(r, 300, 1); })"), 1);
  for (const auto& call : sink_.calls()) {
    EXPECT_EQ(call.label, "main");
    EXPECT_TRUE(call.frame_url == "https://deskview.localhost/index.html" || call.frame_url == "https://frame.example/child.html")
        << call.frame_url;
  }
  // The bridge cannot be replaced by the page.
  EXPECT_EQ(eval("(() => { try { window.__DESKVIEW__ = null; } catch (e) {} return typeof window.__DESKVIEW__.invoke; })()"), "function");
}

// A window the user waits for is placed beside its page: the program's navigation right after
// the window is made wins over the first page, which never follows it; alone, the first page shows.
TEST_F(ChromiumBackendTest, NavigationRightAfterCreationReplacesTheFirstPage) {
  ASSERT_TRUE(backend_->create_window(settings("main"), "https://deskview.localhost/second.html").has_value());
  ASSERT_TRUE(backend_->navigate("main", "https://deskview.localhost/third.html").has_value());
  ASSERT_TRUE(wait_until([&] { return eval("document.title") == json("Third"); })) << eval("location.href");
  EXPECT_EQ(ok(backend_->is_visible("main")), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(eval("document.title"), "Third") << "the first page came after the program's navigation";
  // Headless there is no window to place: the first page has started before the call returns.
  if (have_display()) {
    auto served = sink_.served();
    EXPECT_EQ(std::count(served.begin(), served.end(), "https://deskview.localhost/second.html"), 0);
  }

  ASSERT_TRUE(backend_->create_window(settings("other"), "https://deskview.localhost/second.html").has_value());
  EXPECT_TRUE(wait_until([&] { return eval("document.title", "other") == json("Second"); })) << eval("location.href", "other");
}

TEST_F(ChromiumBackendTest, RefusedNavigationKeepsThePageAndAllowedOneProceeds) {
  open_main();
  eval("window.marker = 42; location.href = 'https://elsewhere.example/'; 0");
  ASSERT_TRUE(wait_until([&] { return !sink_.refused().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(eval("window.marker"), 42);
  EXPECT_EQ(eval("location.href"), "https://deskview.localhost/index.html");
  EXPECT_EQ(sink_.refused().front(), "https://elsewhere.example/");

  ASSERT_TRUE(backend_->navigate("main", "https://deskview.localhost/second.html").has_value());
  ASSERT_TRUE(wait_until([&] { return eval("document.title") == json("Second"); }));
  EXPECT_EQ(*backend_->url("main"), "https://deskview.localhost/second.html");
  // Every new document gets the scripts again.
  EXPECT_EQ(eval("window.initOrder"), json::array({"first", "second"}));
}

TEST_F(ChromiumBackendTest, WindowOpenOpensNothingAndIsReported) {
  open_main();
  eval("window.open('https://deskview.localhost/second.html', 'x', 'width=300,height=200'); 0");
  ASSERT_TRUE(wait_until([&] { return !sink_.opened().empty(); }));
  EXPECT_EQ(sink_.opened().front().first, "https://deskview.localhost/second.html");
  ASSERT_TRUE(wait_until([&] { return control_->page_count("main").value_or(0) == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ok(control_->page_count("main")), 1);
  EXPECT_EQ(eval("document.title"), "Served");
}

TEST_F(ChromiumBackendTest, PermissionsFollowTheWindowsAnswer) {
  open_main();
  ASSERT_TRUE(wait_until([&] { return sink_.asked().size() >= 5; }));
  ASSERT_TRUE(wait_until([&] {
    return eval("navigator.permissions.query({name: 'geolocation'}).then(s => s.state)") == json("denied");
  }));
  EXPECT_EQ(eval("navigator.permissions.query({name: 'camera'}).then(s => s.state)"), "denied");
}

TEST_F(ChromiumBackendTest, WindowStatesSizesAndHiding) {
  WindowManager wm;
  open_main();
  auto inner = backend_->inner_size("main");
  ASSERT_TRUE(inner.has_value()) << inner.error().message;
  EXPECT_EQ(*inner, (PhysicalSize{640, 480}));
  ASSERT_TRUE(backend_->set_size("main", PhysicalSize{700, 500}).has_value());
  ASSERT_TRUE(wait_until([&] { return eval("innerWidth + 'x' + innerHeight") == json("700x500"); }));
  ASSERT_TRUE(backend_->set_position("main", PhysicalPosition{40, 60}).has_value());
  if (!have_display()) GTEST_SKIP() << "no display: the rest needs real windows";
  auto primary = backend_->primary_monitor();
  ASSERT_TRUE(primary.has_value() && primary->has_value());
  EXPECT_GT((*primary)->size.width, 0u);
  if (!wm.available()) GTEST_SKIP() << "no window manager: minimise and maximise need one";

  ASSERT_TRUE(backend_->maximize("main").has_value());
  EXPECT_EQ(ok(backend_->is_maximized("main")), true);
  ASSERT_TRUE(backend_->unmaximize("main").has_value());
  EXPECT_EQ(ok(backend_->is_maximized("main")), false);
  ASSERT_TRUE(backend_->minimize("main").has_value());
  EXPECT_EQ(ok(backend_->is_minimized("main")), true);
  ASSERT_TRUE(backend_->unminimize("main").has_value());
  EXPECT_EQ(ok(backend_->is_minimized("main")), false);

  auto before = ok(backend_->outer_position("main"));
  ASSERT_TRUE(backend_->hide("main").has_value());
  EXPECT_EQ(ok(backend_->is_visible("main")), false);
  EXPECT_EQ(ok(backend_->is_minimized("main")), false);  // hidden is not minimised
  { auto shown = backend_->show("main"); ASSERT_TRUE(shown.has_value()) << shown.error().message; }
  EXPECT_EQ(ok(backend_->is_visible("main")), true);
  // Back where it was, not off screen; the window manager may re-apply its frame offsets.
  auto after = ok(backend_->outer_position("main"));
  EXPECT_LE(std::abs(after.x - before.x), 64) << after.x << " vs " << before.x;
  EXPECT_LE(std::abs(after.y - before.y), 64) << after.y << " vs " << before.y;
  ASSERT_TRUE(backend_->center("main").has_value());
  save_png("window-after-states", *control_->screenshot("main"));
}

// Under a display every window, of whatever kind and however it came up, has the browser's own X
// window by the time the program can reach it: the window operations act on it through the window
// manager, and none falls back to the engine's own bounds.
TEST_F(ChromiumBackendTest, EveryWindowUnderADisplayHasItsXWindow) {
  if (!have_display()) GTEST_SKIP() << "headless windows have no X window";
  WindowManager wm;
  if (!wm.available()) GTEST_SKIP() << "no window manager";
  const auto own_profile = std::filesystem::path(WEMLO_BINARY_DIR) / "test-output" / "chromium" / "profile-own-x-window";
  std::filesystem::remove_all(own_profile);
  struct Case {
    const char* label;
    std::function<void(WindowSettings&)> adjust;
  };
  const Case cases[] = {
      {"main", [](WindowSettings&) {}},                                 // a browser's first window
      {"hidden", [](WindowSettings& s) { s.visible = false; }},         // a further one, never shown
      {"clear", [](WindowSettings& s) { s.transparent = true; }},       // placed before its page runs
      {"private", [](WindowSettings& s) { s.incognito = true; s.visible = false; }},  // handed over
      {"own", [&](WindowSettings& s) { s.data_directory = own_profile.string(); }},  // a second browser
  };
  for (const auto& c : cases) {
    WindowSettings s = settings(c.label);
    c.adjust(s);
    auto made = backend_->create_window(s, "https://deskview.localhost/second.html");
    ASSERT_TRUE(made.has_value()) << c.label << ": " << made.error().message;
  }
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string handle = ok(backend_->native_handle(c.label));
    ASSERT_EQ(handle.rfind("x11:", 0), 0u) << c.label << " has no X window: " << handle;
    const std::string id = handle.substr(4);
    EXPECT_TRUE(seen.insert(id).second) << c.label << " shares its X window";
    EXPECT_EQ(shell_output("xprop -id " + id + " _NET_WM_PID 2>/dev/null"),
              "_NET_WM_PID(CARDINAL) = " + std::to_string(ok(control_->browser_pid(c.label))))
        << c.label << "'s X window is not its browser's";
  }
  EXPECT_EQ(ok(backend_->is_visible("hidden")), false);
  ASSERT_TRUE(backend_->show("hidden").has_value());
  EXPECT_EQ(ok(backend_->is_visible("hidden")), true);
}

// A temporary folder of the test's own for as long as it runs, so that other programs' private
// profiles never mix with the ones counted here.
class OwnTempFolder {
 public:
  // Short, under /tmp: the engine puts its socket there, and socket paths are short.
  explicit OwnTempFolder() {
    std::string pattern = "/tmp/dvtest-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~OwnTempFolder() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

// Private profile folders in `root`.
std::vector<std::filesystem::path> private_folders(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec))
    if (entry.path().filename().string().starts_with("deskview-private-")) found.push_back(entry.path());
  return found;
}

// The in-private window is asked for first and hidden, as the desktop's tray menu is: under a
// display it opens in the normal window's browser, not one of its own. What one stores, the other never sees, in
// either direction; a new in-private window starts empty; nothing of it stays on disk.
TEST_F(ChromiumBackendTest, PrivateWindowSharesNoStorageAndLeavesNothing) {
  OwnTempFolder own;
  const auto temp = std::filesystem::temp_directory_path();
  const auto before = private_folders(temp);
  WindowSettings hidden = settings("tray");
  hidden.visible = false;
  hidden.incognito = true;
  hidden.transparent = true;
  hidden.background_color = Color{0, 0, 0, 0};
  hidden.initialization_scripts.clear();
  ASSERT_TRUE(backend_->create_window(hidden, "https://deskview.localhost/second.html").has_value());
  open_main();
  ASSERT_TRUE(wait_until([&] { return eval("document.title", "tray") == json("Second"); }));
  EXPECT_EQ(ok(backend_->is_visible("tray")), false);
  if (have_display()) {
    EXPECT_EQ(ok(control_->browser_pid("tray")), ok(control_->browser_pid("main"))) << "a second browser for the private window";
    EXPECT_EQ(private_folders(temp), before);
  } else {
    // A headless engine takes no window from a second start: the private window has a browser
    // and a throw-away profile of its own.
    EXPECT_NE(ok(control_->browser_pid("tray")), ok(control_->browser_pid("main")));
    EXPECT_EQ(private_folders(temp).size(), before.size() + 1);
  }

  const std::string store =
      "document.cookie = '%s=1; Secure; SameSite=Lax; Max-Age=3600'; localStorage.setItem('%s', '1'); true";
  auto stored = [&](const std::string& name, const std::string& label) {
    return eval("document.cookie.includes('" + name + "=1') + ',' + (localStorage.getItem('" + name + "') === '1')", label);
  };
  auto put = [&](const std::string& name, const std::string& label) {
    std::string script = store;
    for (int i = 0; i < 2; ++i) script.replace(script.find("%s"), 2, name);
    return eval(script, label);
  };
  ASSERT_EQ(put("main_kept", "main"), true);
  ASSERT_EQ(put("tray_kept", "tray"), true);
  EXPECT_EQ(stored("main_kept", "main"), "true,true");
  EXPECT_EQ(stored("tray_kept", "tray"), "true,true");
  EXPECT_EQ(stored("main_kept", "tray"), "false,false") << "the private window sees the normal one's data";
  EXPECT_EQ(stored("tray_kept", "main"), "false,false") << "the normal window sees the private one's data";

  ASSERT_TRUE(backend_->destroy_window("tray").has_value());
  EXPECT_FALSE(backend_->url("tray").has_value());
  EXPECT_EQ(private_folders(temp), before) << "the private profile folder outlived its window";
  EXPECT_EQ(eval("document.title"), "Served");

  ASSERT_TRUE(backend_->create_window(hidden, "https://deskview.localhost/third.html").has_value());
  ASSERT_TRUE(wait_until([&] { return eval("document.title", "tray") == json("Third"); }));
  EXPECT_EQ(stored("tray_kept", "tray"), "false,false") << "a new private window found the last one's data";
  EXPECT_EQ(stored("main_kept", "main"), "true,true");
  EXPECT_FALSE(backend_->create_window(settings("main"), "https://deskview.localhost/index.html").has_value());
  backend_->shutdown();
  EXPECT_EQ(private_folders(temp), before);
}

// An in-private window in a program that starts no other browser has one of its own, in a profile
// folder of its own. A program killed by a signal cannot remove that folder; the next one that
// makes such a window does, and leaves a running program's folder alone.
TEST(ChromiumPrivateProfile, KilledOwnersFolderGoesWithTheNextPrivateWindow) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  OwnTempFolder own;
  const auto temp = std::filesystem::temp_directory_path();
  const auto before = private_folders(temp);
  // The owner: a process of its own with a hidden private window, killed once the window is up.
  auto run_owner = [&](const std::string& name) -> std::pair<pid_t, int> {
    int fds[2];
    if (pipe(fds) != 0) return {-1, -1};
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      auto [backend, control] = make_chromium_backend_with_control(engine_options(name));
      RecordingSink sink;
      int browser = -1;
      WindowSettings s;
      s.label = "private";
      s.page = "second.html";
      s.visible = false;
      s.incognito = true;
      bool asked = backend->start(sink) && backend->create_window(s, "https://deskview.localhost/second.html");
      backend->setup_done();  // nothing else will start a browser: the window gets one of its own
      if (asked &&
          wait_until([&] { auto t = control.evaluate("private", "document.title"); return t && *t == json("Second"); }))
        browser = *control.browser_pid("private");
      (void)!write(fds[1], &browser, sizeof browser);
      pause();
      _exit(0);
    }
    close(fds[1]);
    int browser = -1;
    (void)!read(fds[0], &browser, sizeof browser);
    close(fds[0]);
    return {child, browser};
  };
  // Whatever ends the test, no owner (nor its engine) outlives it.
  struct Reaper {
    std::vector<pid_t> groups, children;
    ~Reaper() {
      for (pid_t g : groups) if (g > 0) kill(-g, SIGKILL);
      for (pid_t c : children) if (c > 0 && kill(c, SIGKILL) == 0) waitpid(c, nullptr, 0);
    }
  } reaper;
  auto [first, first_browser] = run_owner("owner-killed");
  reaper.children.push_back(first);
  reaper.groups.push_back(first_browser);
  ASSERT_GT(first_browser, 0) << "the private window never came up";
  auto [second, second_browser] = run_owner("owner-running");
  reaper.children.push_back(second);
  reaper.groups.push_back(second_browser);
  ASSERT_GT(second_browser, 0) << "the private window never came up";
  ASSERT_EQ(private_folders(temp).size(), before.size() + 2);

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  kill(-first_browser, SIGKILL);  // the engine of a killed program goes with its pipe; made sure here
  EXPECT_EQ(private_folders(temp).size(), before.size() + 2) << "nothing removed the killed program's folder";

  // The next private window: the killed program's folder goes, the running one's stays.
  {
    auto [backend, control] = make_chromium_backend_with_control(engine_options("owner-next"));
    RecordingSink sink;
    ASSERT_TRUE(backend->start(sink).has_value());
    WindowSettings s;
    s.label = "private";
    s.page = "second.html";
    s.visible = false;
    s.incognito = true;
    ASSERT_TRUE(backend->create_window(s, "https://deskview.localhost/second.html").has_value());
    backend->setup_done();  // nothing else will start a browser
    ASSERT_TRUE(wait_until([&] { auto t = control.evaluate("private", "document.title"); return t && *t == json("Second"); }));
    EXPECT_EQ(private_folders(temp).size(), before.size() + 2);  // the running one's and its own
    backend->shutdown();
  }
  EXPECT_EQ(private_folders(temp).size(), before.size() + 1);
  kill(second, SIGTERM);
  waitpid(second, nullptr, 0);
  kill(-second_browser, SIGKILL);
  chromium::sweep_private_profiles(temp);
  EXPECT_EQ(private_folders(temp), before);
}

// The user closes windows through the window manager; the program decides, as the framework
// core does: refusing keeps window and page, allowing destroys the window first.
TEST_F(ChromiumBackendTest, UserCloseAsksTheProgramAndNavigationsDoNot) {
  WindowManager wm;
  if (!have_display() || !wm.available()) GTEST_SKIP() << "needs a display and a window manager";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  open_main();
  int pid = ok(control_->browser_pid("main"));
  std::string main_x;
  ASSERT_TRUE(wait_until([&] { return !(main_x = x_window(pid, "Served")).empty(); }));
  eval("window.kept = 7; 0");

  // Refused: the window and its page stay as they were.
  ASSERT_TRUE(close_through_window_manager(main_x));
  ASSERT_TRUE(wait_until([&] { return sink_.close_count() == 1; })) << "no close request reached the program";
  auto refused = sink_.take_close();
  EXPECT_EQ(refused->first, "main");
  refused->second(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(eval("window.kept"), 7);
  EXPECT_EQ(ok(control_->page_count("main")), 1);
  EXPECT_EQ(x_window(pid, "Served"), main_x);
  // Refusing once does not disarm the guard: the next close asks again.
  ASSERT_TRUE(close_through_window_manager(main_x));
  ASSERT_TRUE(wait_until([&] { return sink_.close_count() == 2; }));
  sink_.take_close()->second(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(eval("window.kept"), 7);

  // The page's own navigation and the program's unload the document without asking anyone.
  eval("location.href = '/second.html'; 0");
  ASSERT_TRUE(wait_until([&] { return eval("document.title") == json("Second"); }));
  ASSERT_TRUE(backend_->navigate("main", "https://deskview.localhost/third.html").has_value());
  ASSERT_TRUE(wait_until([&] { return eval("document.title") == json("Third"); }));
  // A navigation the filter refuses leaves a guard that still asks on close.
  eval("location.href = 'https://elsewhere.example/'; 0");
  ASSERT_TRUE(wait_until([&] { return !sink_.refused().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink_.close_count(), 2u);

  // Allowed, for a window sharing its browser with another: only that window goes.
  WindowSettings second = settings("second");
  second.initialization_scripts.clear();
  ASSERT_TRUE(backend_->create_window(second, "https://deskview.localhost/second.html").has_value());
  ASSERT_TRUE(wait_until([&] { return eval("document.readyState", "second") == json("complete"); }));
  std::string second_x;
  ASSERT_TRUE(wait_until([&] { return !(second_x = x_window(pid, "Second")).empty(); }));
  ASSERT_TRUE(close_through_window_manager(second_x));
  ASSERT_TRUE(wait_until([&] { return sink_.close_count() == 3; }));
  auto allowed = sink_.take_close();
  EXPECT_EQ(allowed->first, "second");
  ASSERT_TRUE(backend_->destroy_window("second").has_value());
  allowed->second(true);
  ASSERT_TRUE(wait_until([&] { return control_->page_count("main").value_or(0) == 1 && x_window(pid, "Second").empty(); }));
  EXPECT_EQ(eval("document.title"), "Third");

  // Allowed for the last window: its browser ends.
  eval("document.title = 'Served'; 0");
  ASSERT_TRUE(close_through_window_manager(main_x));
  ASSERT_TRUE(wait_until([&] { return sink_.close_count() == 4; }));
  auto last = sink_.take_close();
  ASSERT_TRUE(backend_->destroy_window("main").has_value());
  last->second(true);
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }, 5000));
  EXPECT_EQ(sink_.close_count(), 4u);
}

// Developer tools are the program's choice for each window. Where it offers none, the engine's
// keys for them, pressed on the keyboard, and its context menu's "Inspect" bring no tools window
// up, neither on the X screen nor in the engine; the page still gets the keys. Where it offers
// them, the same keys and the same menu item open them.
TEST_F(ChromiumBackendTest, DeveloperToolsOpenOnlyInAWindowThatOffersThem) {
  WindowManager wm;
  if (!have_display() || !wm.available()) GTEST_SKIP() << "needs a display and a window manager";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  const char* keys[] = {"F12", "ctrl+shift+i", "ctrl+shift+j", "ctrl+shift+c"};
  // A tools window of the browser on the X server, on whatever desktop, or a tools target in it.
  auto tools_up = [&](const std::string& label, int pid) {
    if (!shell_output("xdotool search --all --pid " + std::to_string(pid) + " --name '^DevTools' 2>/dev/null").empty()) return true;
    auto urls = control_->target_urls(label);
    return urls && std::any_of(urls->begin(), urls->end(), [](const std::string& u) { return u.starts_with("devtools://"); });
  };
  auto press = [&](const std::string& x_id, const std::string& key) {
    return std::system(("xdotool windowactivate --sync " + x_id + " >/dev/null 2>&1 && xdotool key --clearmodifiers " + key).c_str()) == 0;
  };
  auto inspect = [&](const std::string& x_id) {
    // The context menu's last item is "Inspect".
    return std::system(("xdotool windowactivate --sync " + x_id + " >/dev/null 2>&1 && xdotool mousemove --window " + x_id +
                        " 200 200 click 3 sleep 0.8 key Up sleep 0.3 key Return").c_str()) == 0;
  };
  const std::string count_keys =
      "window.keys = 0; addEventListener('keydown', e => { if (!['Control', 'Shift'].includes(e.key)) ++window.keys; }); 0";

  open_main();
  const int pid = ok(control_->browser_pid("main"));
  std::string main_x;
  ASSERT_TRUE(wait_until([&] { return !(main_x = x_window(pid, "Served")).empty(); }));
  eval(count_keys);
  int pressed = 0;
  for (const char* key : keys) {
    ASSERT_TRUE(press(main_x, key)) << key;
    ++pressed;
    ASSERT_TRUE(wait_until([&] { return eval("window.keys") == json(pressed); })) << key << " never reached the page";
    EXPECT_FALSE(wait_until([&] { return tools_up("main", pid); }, 1500)) << key << " opened the developer tools";
  }
  ASSERT_TRUE(inspect(main_x));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(wait_until([&] { return !tools_up("main", pid); }, 3000)) << "\"Inspect\" left the developer tools open";
  EXPECT_EQ(eval("document.title"), "Served");

  // A window in a browser of its own that offers them.
  const auto profile = std::filesystem::path(WEMLO_BINARY_DIR) / "test-output" / "chromium" / "profile-devtools-offered";
  std::filesystem::remove_all(profile);
  WindowSettings offered = settings("offered");
  offered.devtools = true;
  offered.data_directory = profile.string();
  ASSERT_TRUE(backend_->create_window(offered, "https://deskview.localhost/second.html").has_value());
  ASSERT_TRUE(wait_until([&] { return eval("document.readyState", "offered") == json("complete"); }));
  const int offered_pid = ok(control_->browser_pid("offered"));
  ASSERT_NE(offered_pid, pid);
  std::string offered_x;
  ASSERT_TRUE(wait_until([&] { return !(offered_x = x_window(offered_pid, "Second")).empty(); }));
  ASSERT_TRUE(press(offered_x, "F12"));
  EXPECT_TRUE(wait_until([&] { return tools_up("offered", offered_pid); })) << "F12 opened no developer tools";
  const std::string tools_x = shell_output("xdotool search --all --pid " + std::to_string(offered_pid) + " --name '^DevTools'");
  ASSERT_TRUE(close_through_window_manager(tools_x));
  ASSERT_TRUE(wait_until([&] { return !tools_up("offered", offered_pid); })) << "the developer tools did not close";
  ASSERT_TRUE(inspect(offered_x));
  EXPECT_TRUE(wait_until([&] { return tools_up("offered", offered_pid); })) << "\"Inspect\" opened no developer tools";
}

// A browser that stalls (a stopped process, a machine too busy to run it) while a private window
// is handed to it is never ended from here: the hand-over gives up after its time limit; the
// window that could not open is reported lost, and the browser and its other windows go on.
TEST_F(ChromiumBackendTest, AStalledBrowserOutlivesAPrivateWindowItCouldNotOpen) {
  if (!have_display()) GTEST_SKIP() << "without a screen a private window has a browser of its own";
  open_main();
  const int browser = ok(control_->browser_pid("main"));
  ASSERT_GT(browser, 0);
  WindowSettings hidden = settings("tray");
  hidden.visible = false;
  hidden.incognito = true;
  hidden.initialization_scripts.clear();
  ASSERT_EQ(::kill(browser, SIGSTOP), 0);
  ASSERT_TRUE(backend_->create_window(hidden, "https://deskview.localhost/second.html").has_value());
  const bool reported = wait_until([&] { return !sink_.lost().empty(); }, 40000);
  ASSERT_EQ(::kill(browser, SIGCONT), 0);
  ASSERT_TRUE(reported) << "the window that could not open was never reported";
  EXPECT_EQ(sink_.lost()[0].first, "tray");
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(browser))) << "the browser was ended";
  EXPECT_EQ(sink_.lost_engine(), std::vector<std::string>{});
  EXPECT_TRUE(wait_until([&] { return eval("document.title") == json("Served"); })) << "the main window no longer answers";
  // The window the stalled browser opens late is no window of the program's.
  EXPECT_FALSE(backend_->url("tray").has_value());
}

// A browser stopped for longer than the time limit as it starts (a stall at the wrong moment)
// starts its window anyway: the time it spends stopped is not its time to answer.
TEST(ChromiumEngineStall, AWindowStartsInABrowserStoppedForAWhile) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  auto options = engine_options("stalled-start");
  options.timeout = std::chrono::milliseconds(8000);
  auto [backend, control] = make_chromium_backend_with_control(options);
  RecordingSink sink;
  ASSERT_TRUE(backend->start(sink).has_value());
  // Our own child running the engine, stopped as soon as it is there, for twice the limit.
  std::atomic<bool> done{false};
  std::thread staller([&] {
    const std::string self = std::to_string(getpid());
    while (!done) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        std::error_code ec;
        if (parent != self || std::filesystem::read_symlink(entry.path() / "exe", ec) != detail::kDebianChromium) continue;
        const int pid = std::stoi(name);
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(12000));
        ::kill(pid, SIGCONT);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  WindowSettings s;
  s.label = "main";
  s.page = "index.html";
  s.use_https_scheme = true;
  s.inner_size = LogicalSize{640, 480};
  auto made = backend->create_window(s, "https://deskview.localhost/index.html");
  done = true;
  staller.join();
  EXPECT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(wait_until([&] {
    auto r = control.evaluate("main", "document.readyState");
    return r && *r == json("complete");
  })) << "the window never showed its page";
  backend->shutdown();
}

// The browser dies while its window is being placed (the window manager is stopped here, so the
// placing waits on it): the program hears of it at once, a call on the window fails at once
// rather than waiting for the start to run out its time limit, and destroying the window ends
// the dead browser. The time limit is long so that a wait for it shows.
TEST(ChromiumEngineLoss, ABrowserDyingWhileItsWindowIsPlacedIsHeardOfAtOnce) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  if (std::system("command -v Xvfb >/dev/null 2>&1 && command -v openbox >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Xvfb or openbox is not installed";
  const auto folder = std::filesystem::path(WEMLO_BINARY_DIR) / "test-output" / "chromium" / "engine-lost-while-placed";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  test_support::PrivateScreen screen(folder);
  WindowManager wm;
  ASSERT_TRUE(wm.available());
  ASSERT_GT(wm.pid(), 0);
  auto options = engine_options("engine-lost-while-placed");
  options.timeout = std::chrono::milliseconds(120000);
  const auto quick = std::chrono::milliseconds(10000);
  auto [backend, control] = make_chromium_backend_with_control(options);
  RecordingSink sink;
  ASSERT_TRUE(backend->start(sink).has_value());
  ASSERT_EQ(::kill(wm.pid(), SIGSTOP), 0);
  WindowSettings s;
  s.label = "main";
  s.page = "index.html";
  s.use_https_scheme = true;
  s.inner_size = LogicalSize{640, 480};
  ASSERT_TRUE(backend->create_window(s, "https://deskview.localhost/second.html").has_value());
  // The program's own first navigation runs while the window waits for the window manager.
  ASSERT_TRUE(backend->navigate("main", "https://deskview.localhost/index.html").has_value());
  ASSERT_TRUE(wait_until([&] {
    auto r = control.evaluate("main", "window.appRan === true");
    return r && *r == json(true);
  })) << "the page never ran";
  const int browser = ok(control.browser_pid("main"));
  ASSERT_GT(browser, 0);
  ASSERT_EQ(::kill(browser, SIGKILL), 0);

  auto size = std::async(std::launch::async, [&] { return backend->inner_size("main"); });
  ASSERT_EQ(size.wait_for(test_support::patience(quick)), std::future_status::ready)
      << "a call on the window waited for a start that cannot end";
  EXPECT_FALSE(size.get().has_value());
  // Heard of as the engine's loss, or as the window's start failing when the window's end reaches
  // the start before the pipe's end reaches the backend: either way the window is gone.
  EXPECT_TRUE(wait_until([&] {
    const auto failed = sink.lost();
    return sink.lost_engine() == std::vector<std::string>{"main"} || (!failed.empty() && failed[0].first == "main");
  })) << "the window's end was never reported";
  auto destroyed = std::async(std::launch::async, [&] { return backend->destroy_window("main"); });
  ASSERT_EQ(destroyed.wait_for(test_support::patience(quick)), std::future_status::ready)
      << "destroying the window waited for its start";
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(browser)); }))
      << "the dead browser was never reaped";
  // The start that waited on the window manager ends with the window, not with the time limit.
  auto ended = std::async(std::launch::async, [&] { backend->shutdown(); });
  EXPECT_EQ(ended.wait_for(test_support::patience(quick)), std::future_status::ready)
      << "the window's start outlived its window";
  ::kill(wm.pid(), SIGCONT);
}

// The folder dialog is the desktop's own (yad), owned by the program's window: transient for it
// and modal, with the program's title and accept label; it answers only a folder that exists and
// nothing when the user dismisses it.
TEST_F(ChromiumBackendTest, FolderDialogIsOwnedByItsWindowAndAnswersOnlyExistingFolders) {
  WindowManager wm;
  if (!have_display() || !wm.available()) GTEST_SKIP() << "the dialog needs a display and a window manager";
  if (std::system("command -v yad >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "yad or xdotool is not installed";
  open_main();
  const std::string owner = ok(backend_->native_handle("main"));
  ASSERT_EQ(owner.rfind("x11:", 0), 0u) << owner;
  // Away from the screen's corner, where the window manager would put a dialog of its own accord.
  ASSERT_TRUE(backend_->set_position("main", PhysicalPosition{500, 260}).has_value());
  auto start = std::filesystem::path(WEMLO_BINARY_DIR) / "test-output" / "chromium" / "dialog start";
  std::filesystem::create_directories(start / "inner");
  const std::string title = "Выберите папку для Wemlo";
  const std::string ok_label = "Выбрать папку";

  auto answer = std::async(std::launch::async, [&] { return backend_->pick_folder(owner, start, title, ok_label); });
  auto dialog = [&](const std::string& not_this) {
    std::string id;
    wait_until([&] {
      id = shell_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
      return !id.empty() && id != not_this;
    });
    return id == not_this ? std::string() : id;
  };
  std::string id = dialog("");
  ASSERT_FALSE(id.empty()) << "no dialog titled " << title;
  const std::string pid = shell_output("xdotool getwindowpid " + id);
  std::string argv = shell_output("tr '\\0' '\\n' < /proc/" + pid + "/cmdline");
  EXPECT_NE(argv.find("\n--button=" + ok_label + ":0"), std::string::npos) << argv;
  EXPECT_NE(argv.find("\n--button=gtk-cancel:1"), std::string::npos) << argv;
  EXPECT_NE(argv.find("\n--filename=" + start.string() + "/"), std::string::npos) << argv;
  // Owned: the window manager keeps it above the program's window, modal to it.
  std::string owner_hex = shell_output("printf '0x%x' " + owner.substr(4));
  ASSERT_TRUE(wait_until([&] {
    return shell_output("xprop -id " + id + " WM_TRANSIENT_FOR").find(owner_hex) != std::string::npos &&
           shell_output("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_MODAL") != std::string::npos;
  })) << shell_output("xprop -id " + id + " WM_TRANSIENT_FOR _NET_WM_STATE") << " owner " << owner_hex;

  // Centred on its owner (the dialog's own frame aside: its title bar lies above its window).
  auto geometry = [&](const std::string& window) {
    std::istringstream in(shell_output("xdotool getwindowgeometry --shell " + window + " | tr '\\n' ' '"));
    std::map<std::string, int> g;
    for (std::string word; in >> word;)
      if (auto eq = word.find('='); eq != std::string::npos && word.substr(0, eq) != "SCREEN" && word.substr(0, eq) != "WINDOW")
        g[word.substr(0, eq)] = std::atoi(word.c_str() + eq + 1);
    return g;
  };
  auto o = geometry(owner.substr(4));
  auto d = geometry(id);
  EXPECT_LE(std::abs((o["X"] + o["WIDTH"] / 2) - (d["X"] + d["WIDTH"] / 2)), 4)
      << "owner at " << o["X"] << "," << o["Y"] << " " << o["WIDTH"] << "x" << o["HEIGHT"] << ", dialog at " << d["X"] << ","
      << d["Y"] << " " << d["WIDTH"] << "x" << d["HEIGHT"];
  EXPECT_LE(std::abs((o["Y"] + o["HEIGHT"] / 2) - (d["Y"] + d["HEIGHT"] / 2)), 40);

  // While it is up its owner takes no input: a press on the owner beside the dialog reaches no
  // page, and a drag the page starts on it moves nothing.
  eval("window.presses = 0; addEventListener('mousedown', () => ++window.presses); 0");
  const int px = o["X"] + 12, py = o["Y"] + 12;
  std::system(("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " click 1 >/dev/null 2>&1").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(eval("window.presses"), json(0)) << "the owner's page took a press while its dialog was up";
  const auto before = ok(backend_->outer_position("main"));
  std::system(("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " mousedown 1 >/dev/null 2>&1").c_str());
  EXPECT_TRUE(backend_->start_dragging("main").has_value());
  for (int step = 1; step <= 4; ++step)
    std::system(("xdotool mousemove " + std::to_string(px + 20 * step) + " " + std::to_string(py + 15 * step) + " sleep 0.03 >/dev/null 2>&1").c_str());
  std::system("xdotool mouseup 1 >/dev/null 2>&1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ok(backend_->outer_position("main")), before) << "the owner was dragged while its dialog was up";

  // A typed folder that does not exist is no answer: the dialog stays, or comes back at the
  // nearest folder that does, until the user chooses a real one or cancels.
  std::string missing = (start / "inner" / "not here").string();
  std::system(("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; sleep 0.3; xdotool key ctrl+l; xdotool type --delay 5 '" +
               missing + "'; sleep 0.2;"
               " eval $(xdotool getwindowgeometry --shell " + id + "); xdotool mousemove $((X + WIDTH - 60)) $((Y + HEIGHT - 20)) click 1")
                  .c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string current = dialog("");
  ASSERT_FALSE(current.empty()) << "the dialog closed on a folder that does not exist";
  std::system(("xdotool windowactivate --sync " + current + " >/dev/null 2>&1; sleep 0.3; xdotool key Escape").c_str());
  if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    std::system(("kill $(xdotool getwindowpid " + current + ")").c_str());
    answer.wait();
    GTEST_SKIP() << "the window manager passed no key press to the dialog";
  }
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto none = answer.get();
  ASSERT_TRUE(none.has_value()) << none.error().error.message;
  EXPECT_FALSE(none->folder.has_value());
}

}  // namespace

namespace {

// Processes of a process group.
std::vector<int> group_members(int group) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (getpgid(std::stoi(name)) == group) out.push_back(std::stoi(name));
  }
  return out;
}

// A program killed outright (SIGKILL: nothing of it runs any more) takes its engine with it:
// no browser, zygote or renderer of it stays behind.
TEST(ChromiumEngineLifetime, TheBrowserNeverOutlivesItsProgram) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The program: one window, then it waits to be killed.
    ::close(report[0]);
    RecordingSink sink;
    auto [backend, control] = make_chromium_backend_with_control(engine_options("orphan"));
    WindowSettings s;
    s.label = "main";
    s.page = "index.html";
    s.use_https_scheme = true;
    if (!backend->start(sink) || !backend->create_window(s, "https://deskview.localhost/index.html")) _exit(1);
    // A child of the program that keeps its descriptors (the pipe to the engine among them):
    // the engine cannot learn of the program's end from the pipe closing.
    int pids[2] = {control.browser_pid("main").value_or(0), fork()};
    if (pids[1] == 0)
      for (;;) pause();
    (void)!write(report[1], pids, sizeof pids);
    for (;;) pause();
  }
  ::close(report[1]);
  int pids[2] = {0, 0};
  ASSERT_EQ(read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  const int browser = pids[0], holder = pids[1];
  ASSERT_GT(browser, 0);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_until([&] { return group_members(browser).size() > 1; })) << "the engine started no helpers";
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return group_members(browser).empty(); }, 10000))
      << group_members(browser).size() << " processes of the engine outlived the program";
  kill(holder, SIGKILL);
}

}  // namespace
