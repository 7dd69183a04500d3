// wemlo-desktop's shell running in-process on the headless backend: the real start-up, setup
// hook, page commands, tray and window handlers and request interception.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <deskview/testing/headless.h>
#include <deskview/invoke.h>

#include "bundled_web/bundled_web.h"
#include "main/app_origin.h"
#include "main/build_settings.h"
#include "main/commands.h"
#include "main/generated_context.h"
#include "auto_update/update_files.h"
#include "auto_update/updater_config.h"
#include "main/run_app.h"
#include "main/scripts.h"
#include "main/setup_app.h"
#include "tray_menu/tray_menu.h"
#include "wemlo_desktop_assets.h"

namespace wemlo::desktop {
namespace {

namespace fs = std::filesystem;
using deskview::HeadlessDriver;
using deskview::InvokeOutcome;
using nlohmann::json;

// The connected origin's root, with its trailing slash; start() requires the main window to end up
// on exactly this string, and most page calls below are sent from it.
const std::string kConnected = "https://" + std::string(kConnectedHost) + "/";
const std::string kBootstrap = "https://deskview.localhost/desktop-bootstrap.html";
const std::string kTrayPage = "https://deskview.localhost/wemlo-tray-menu.html";
// Tests count how often these exact strings show up in a window's evaluated scripts, so each
// attention check compares whole script text rather than looking at its effect.
const std::string kAttentionFalse = window_attention_script(false);
const std::string kAttentionTrue = window_attention_script(true);

// The work area has the monitor's origin and width and is 40 pixels shorter; for example, a 1920 x
// 1080 monitor gives a 1920 x 1040 work area, which the main-window sizing tests rely on.
deskview::Monitor make_monitor(int x, int y, unsigned w, unsigned h, double scale) {
  deskview::Monitor m;
  m.name = "test";
  m.position = {x, y};
  m.size = {w, h};
  m.work_area = {{x, y}, {w, h - 40}};
  m.scale_factor = scale;
  return m;
}

// Each test gets folders of its own for the single-instance lock and the application data.
class IsolatedFolders {
 public:
  // mkdtemp fills in the XXXXXX with a unique name and creates that directory. The run folder is
  // narrowed to owner-only permissions. setenv with overwrite 1 changes the environment of the
  // whole test process, so the in-process shell reads these folders for its lock and data.
  IsolatedFolders() {
    char pattern[] = "/tmp/wemlo-shell-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ / "data");
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  // Uses the error_code overload so that a failed removal cannot throw from the destructor. The
  // environment variables are left pointing at the removed folders until the next IsolatedFolders
  // sets them again.
  ~IsolatedFolders() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The same folder XDG_DATA_HOME points to. Expected paths such as <data>/<identifier>/webview
  // and .../updates are built from it.
  fs::path data() const { return root_ / "data"; }

 private:
  fs::path root_;
};

#ifdef NDEBUG
// Follows NDEBUG, so the devtools expectations match whichever way the test binary was built.
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// The desktop as the program starts it, with the event loop on a thread of its own.
class DesktopTest : public ::testing::Test {
 protected:
  // Makes a fresh headless backend and its driver, and makes one 1920 x 1080 monitor at scale 1
  // the primary (index 0). before_start runs after that and before the app is built, so it can
  // replace the monitors or arm failures that start-up will hit. The backend goes into a shared
  // holder. Calling the factory lambda moves the backend out of the holder, so only the first call
  // gets it.
  void start(const std::function<void(HeadlessDriver&)>& before_start = {}, bool expect_connected = true) {
    auto [backend, driver] = deskview::make_headless_backend();
    driver_.emplace(driver);
    driver_->set_monitors({make_monitor(0, 0, 1920, 1080, 1.0)}, 0);
    if (before_start) before_start(*driver_);
    auto holder = std::make_shared<std::unique_ptr<deskview::Backend>>(std::move(backend));
    app_.emplace(build_desktop_app([holder] { return std::move(*holder); }));
    // The event loop runs on its own thread. The test thread drives the app through the driver and
    // reads exit_code_ once it has joined this thread.
    loop_ = std::thread([this] { exit_code_ = app_->run_until_exit(); });
    // A state report answers only once the setup hook has run.
    ASSERT_TRUE(wait([&] {
      // Any https URL counts here, bootstrap page or connected origin. That shows the main window
      // exists and has loaded a page, but not that setup has finished.
      auto main = driver_->window("main");
      return main && main->url.starts_with("https://");
    }));
    // This state call is the real synchronisation point: it answers only after the setup hook has
    // run, so every later check sees the finished set-up.
    ASSERT_TRUE(driver_->invoke("main", window("main").url, "window_control", {{"action", "state"}}).get().ok);
    // Only FailedFirstNavigationLeavesTheBootstrapPage passes false, because there the main window
    // is meant to stay on the bootstrap page.
    if (expect_connected) {
      ASSERT_EQ(window("main").url, kConnected) << "the main window never reached the connected origin";
    }
  }

  // Tests that already joined the loop (quit, lost main window) leave loop_ unjoinable, so they
  // skip this. Otherwise the app is told to exit and the thread is joined before the members are
  // destroyed; destroying a joinable std::thread would call std::terminate.
  void TearDown() override {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
  }

  // Polls predicate through the driver for up to timeout_ms, 5 seconds by default, and returns
  // whether it ever held.
  bool wait(const std::function<bool()>& predicate, int timeout_ms = 5000) {
    return driver_->wait_for(predicate, timeout_ms);
  }

  // Returns a copy of the window's state at this moment, so a value taken before an action can be
  // compared with one taken after it. A missing label records a failure and yields a default
  // window so that the test can go on.
  deskview::HeadlessWindow window(const std::string& label) {
    auto w = driver_->window(label);
    EXPECT_TRUE(w) << label;
    return w.value_or(deskview::HeadlessWindow{});
  }

  // A page call from `label` while it shows `url` (the window is taken there first).
  InvokeOutcome call(const std::string& label, const std::string& url, const std::string& command, json args) {
    // The window is only navigated when it is not already on url. The navigation must be accepted,
    // so each URL used with call() has to be one the shell's navigation filter lets through.
    if (window(label).url != url) {
      EXPECT_TRUE(driver_->navigation(label, url).get()) << url;
    }
    // Blocks on the future until the framework's check and the handler have answered.
    return driver_->invoke(label, url, command, std::move(args)).get();
  }
  InvokeOutcome main_call(const std::string& command, json args) {
    // A call from the main window while it shows the connected origin.
    return call("main", kConnected, command, std::move(args));
  }
  InvokeOutcome tray_call(const std::string& action) {
    // A tray_action call from the tray window while it shows the tray page.
    return call("tray-menu", kTrayPage, "tray_action", {{"action", action}});
  }

  // Counts exact matches only. Tests subtract the count taken before an action from the count
  // taken after it to see how many times that action evaluated a script.
  std::size_t count(const std::vector<std::string>& scripts, const std::string& script) {
    return static_cast<std::size_t>(std::count(scripts.begin(), scripts.end(), script));
  }

  // Declared first, so the environment is set before driver or app exist. Members are destroyed in
  // reverse order, so the folders are removed last, after the app.
  IsolatedFolders folders_;
  std::optional<HeadlessDriver> driver_;
  std::optional<deskview::App> app_;
  std::thread loop_;
  int exit_code_ = -1;
};

// ---- Setup -----------------------------------------------------------------------------------

TEST_F(DesktopTest, SetupMakesTheTrayMenuTheTrayIconAndTheMainWindow) {
  start([](HeadlessDriver& d) { d.set_icon_metrics(0, 0); });

  // The tray menu window is made before the main window, and these two are all the windows there
  // are.
  EXPECT_EQ(driver_->window_labels(), (std::vector<std::string>{"tray-menu", "main"}));

  const auto tray_window = window("tray-menu");
  const auto& t = tray_window.settings;
  EXPECT_EQ(t.page, "wemlo-tray-menu.html");
  EXPECT_EQ(t.title, "Меню Wemlo");
  // 236 x 112 logical pixels. On a scale-1 monitor the open menu is 236 x 112 physical, and at
  // scale 1.5 it is 354 x 168.
  EXPECT_EQ(t.inner_size, (deskview::LogicalSize{236, 112}));
  EXPECT_FALSE(t.min_inner_size);
  EXPECT_FALSE(t.resizable);
  EXPECT_FALSE(t.decorations);
  EXPECT_FALSE(t.shadow);
  EXPECT_FALSE(t.visible);
  EXPECT_FALSE(t.center);
  EXPECT_TRUE(t.always_on_top);
  EXPECT_TRUE(t.skip_taskbar);
  EXPECT_EQ(t.devtools, kDebugBuild);
  EXPECT_FALSE(t.focused);
  EXPECT_TRUE(t.transparent);
  EXPECT_EQ(t.background_color, (deskview::Color{0, 0, 0, 0}));
  EXPECT_TRUE(t.incognito);
  EXPECT_TRUE(t.use_https_scheme);
  EXPECT_FALSE(t.data_directory);
  EXPECT_TRUE(t.initialization_scripts.empty());
  EXPECT_FALSE(tray_window.visible);
  EXPECT_EQ(tray_window.url, kTrayPage);

  const auto main_window = window("main");
  const auto& m = main_window.settings;
  EXPECT_EQ(m.page, "desktop-bootstrap.html");
  EXPECT_EQ(m.title, "Wemlo");
  // Even with a 1920 x 1040 logical work area the main window gets no more than 1280 x 850.
  EXPECT_EQ(m.inner_size, (deskview::LogicalSize{1280, 850}));  // 1920 x 1040 work area, clamped
  EXPECT_EQ(m.min_inner_size, (deskview::LogicalSize{360, 480}));
  EXPECT_TRUE(m.resizable);
  EXPECT_FALSE(m.decorations);
  EXPECT_TRUE(m.shadow);
  EXPECT_TRUE(m.visible);
  EXPECT_TRUE(m.center);
  EXPECT_FALSE(m.always_on_top);
  EXPECT_FALSE(m.skip_taskbar);
  EXPECT_EQ(m.devtools, kDebugBuild);
  EXPECT_TRUE(m.focused);
  EXPECT_FALSE(m.transparent);
  EXPECT_FALSE(m.background_color);
  EXPECT_FALSE(m.incognito);
  EXPECT_TRUE(m.use_https_scheme);
  ASSERT_TRUE(m.data_directory);
  // Only the main window keeps web data, under <data>/<identifier>/webview. The tray window is
  // incognito and has no data directory.
  EXPECT_EQ(fs::path(*m.data_directory), folders_.data() / std::string(kAppIdentifier) / "webview");
  ASSERT_EQ(m.initialization_scripts.size(), 2u);
  EXPECT_EQ(m.initialization_scripts[0], std::string(titlebar_script()));
  // The bridge script is compared as a whole string, built for the version "0.1.7".
  EXPECT_EQ(m.initialization_scripts[1], desktop_bridge_script("0.1.7"));
  EXPECT_TRUE(main_window.visible);
  // The bootstrap page first, then the connected application, with the interception in place.
  EXPECT_EQ(main_window.navigations, (std::vector<std::string>{kBootstrap, kConnected}));
  // A single filter: every path on the connected host over https.
  // PackagedRequestsAreAnsweredFromMemory checks which of these requests are answered.
  EXPECT_EQ(main_window.resource_filters, std::vector<std::string>{"https://" + std::string(kConnectedHost) + "/*"});

  // The icon's id is "wemlo". Every tray and menu event in these tests is addressed to it.
  auto tray = driver_->tray("wemlo");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->settings.tooltip, "Wemlo");
  // With the tray window in place the icon carries no native menu; right clicks open the web menu
  // instead.
  EXPECT_FALSE(tray->settings.menu) << "the custom menu is in use: no native menu";
  EXPECT_FALSE(tray->settings.menu_on_left_click);
  ASSERT_TRUE(tray->settings.icon);
  EXPECT_EQ(tray->settings.icon->width, 32u);

  // The native menu is made even when it is not attached.
  ASSERT_EQ(driver_->menus().size(), 1u);
  ASSERT_EQ(driver_->menus()[0].items.size(), 2u);
  EXPECT_EQ(driver_->menus()[0].items[0].id, "open");
  EXPECT_EQ(driver_->menus()[0].items[0].text, "Открыть Wemlo");
  EXPECT_EQ(driver_->menus()[0].items[1].id, "quit");
  EXPECT_EQ(driver_->menus()[0].items[1].text, "Выйти");
}

TEST_F(DesktopTest, MainWindowSizeFollowsThePrimaryMonitor) {
  // At scale 1.5 the 1920 x 1040 work area is 1280 x 693.3 logical. The expected size is 48 less
  // in each direction: 1232 x (693.3 - 48).
  start([](HeadlessDriver& d) { d.set_monitors({make_monitor(0, 0, 1920, 1080, 1.5)}, 0); });
  const auto size = window("main").settings.inner_size;
  ASSERT_TRUE(size);
  EXPECT_DOUBLE_EQ(size->width, 1232);
  EXPECT_DOUBLE_EQ(size->height, 1040 / 1.5 - 48);
}

TEST_F(DesktopTest, WithoutAMonitorTheMainWindowIsTheFallbackSize) {
  // No monitors and no primary index: the size cannot come from a work area, so it is 1024 x 700.
  start([](HeadlessDriver& d) { d.set_monitors({}, std::nullopt); });
  EXPECT_EQ(window("main").settings.inner_size, (deskview::LogicalSize{1024, 700}));
}

TEST_F(DesktopTest, WithoutTheTrayWindowTheIconCarriesTheNativeMenu) {
  // stderr is captured across the whole start-up to catch the fallback message. The armed failure
  // hits only the creation of the window labelled tray-menu.
  testing::internal::CaptureStderr();
  start([](HeadlessDriver& d) { d.fail("create_window:tray-menu", "no transparent windows here"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Custom tray menu unavailable, using native menu: no transparent windows here\n"),
            std::string::npos)
      << err;
  // The failed tray window leaves only the main window.
  EXPECT_EQ(driver_->window_labels(), std::vector<std::string>{"main"});
  auto tray = driver_->tray("wemlo");
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->settings.menu);
  ASSERT_EQ(tray->settings.menu->items.size(), 2u);
  EXPECT_EQ(tray->settings.menu->items[0].text, "Открыть Wemlo");
  EXPECT_EQ(tray->settings.menu->items[1].text, "Выйти");

  // A right click finds no tray window: nothing happens and nothing is written.
  testing::internal::CaptureStderr();
  // The capture from here on spans both clicks. The empty result checked at the end shows that the
  // right click did nothing and wrote nothing.
  driver_->tray_event({deskview::TrayIconEvent::Kind::click, deskview::TrayIconEvent::Button::right,
                       deskview::TrayIconEvent::ButtonState::up, {500, 500}, "wemlo"});
  // A left click still brings up the main window.
  ASSERT_TRUE(driver_->invoke("main", kConnected, "window_control", {{"action", "hide"}}).get().ok);
  driver_->tray_event({deskview::TrayIconEvent::Kind::click, deskview::TrayIconEvent::Button::left,
                       deskview::TrayIconEvent::ButtonState::up, {500, 500}, "wemlo"});
  EXPECT_TRUE(wait([&] { return window("main").visible; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The engine takes the tray window away after start-up (its start failed late, or its page could
// not be brought back): the icon falls back to the native menu, as when the window was never made.
TEST_F(DesktopTest, ATrayWindowLostLaterLeavesTheIconWithTheNativeMenu) {
  start();
  ASSERT_TRUE(driver_->tray("wemlo"));
  EXPECT_FALSE(driver_->tray("wemlo")->settings.menu);
  testing::internal::CaptureStderr();
  // The loss is reported after start-up, when the icon was made without a native menu.
  driver_->lose_window("tray-menu", "the browser did not open the window");
  ASSERT_TRUE(wait([&] {
    auto tray = driver_->tray("wemlo");
    return tray && tray->settings.menu;
  })) << "the icon was left without any menu";
  // A state call goes through the same event loop after the loss, so the captured stderr is
  // complete when it is read.
  ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);  // the loss has been handled
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Custom tray menu unavailable, using native menu: the browser did not open the window\n");
  const auto menu = *driver_->tray("wemlo")->settings.menu;
  ASSERT_EQ(menu.items.size(), 2u);
  EXPECT_EQ(menu.items[0].id, "open");
  EXPECT_EQ(menu.items[0].text, "Открыть Wemlo");
  EXPECT_EQ(menu.items[1].id, "quit");
  EXPECT_EQ(menu.items[1].text, "Выйти");
  EXPECT_EQ(driver_->window_labels(), std::vector<std::string>{"main"});
  // The program lives on in the tray, and the native menu ends it.
  driver_->menu_event("wemlo", "quit");
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
}

// Without its main window the program has nothing left to show: it ends rather than lingering
// in the tray.
TEST_F(DesktopTest, AMainWindowLostEndsTheProgram) {
  start();
  // Losing the main window ends the loop by itself, with kEngineLostExitCode rather than 0.
  driver_->lose_window("main", "the page's process died again right after it was brought back");
  loop_.join();
  EXPECT_EQ(exit_code_, deskview::kEngineLostExitCode);
}

// Which branch runs depends on whether load_updater_config returns a configuration in this build.
// The lock file exists only when it does, and otherwise the updates folder is never made.
TEST_F(DesktopTest, UpdateLockIsHeldWhenTheUpdaterIsConfigured) {
  start();
  const fs::path updates = folders_.data() / std::string(kAppIdentifier) / "updates";
  if (load_updater_config()) {
    EXPECT_TRUE(fs::is_regular_file(updates / "updater.lock"));
    // This process holds it: a second opener is refused.
    EXPECT_FALSE(open_update_lock(updates));
  } else {
    EXPECT_FALSE(fs::exists(updates));
  }
}

// ---- Page calls through the framework's check and the handler ---------------------------------

TEST_F(DesktopTest, PageCallsThroughTheInvokeCheck) {
  // These calls pass through the framework's capability check before the shell's handler. The
  // texts tell the layers apart: "not found" and "not allowed by ACL" come before the handler, and
  // "Notification sender denied" comes from the handler, for a bootstrap page that the check lets
  // through for window_control.
  start();
  struct Case {
    std::string label, url, command;
    json args;
    bool ok;
    // Left empty for successful cases, whose value is not compared.
    std::string text;  // the error, or "" for a report / null
  };
  const json state = {{"action", "state"}};
  const json note = {{"title", "Новое сообщение"}, {"body", "Привет"}};
  const Case cases[] = {
      {"main", kConnected, "window_control", state, true, ""},
      {"main", kBootstrap, "window_control", state, true, ""},
      {"main", kConnected, "notify_message", note, true, ""},
      {"main", kBootstrap, "notify_message", note, false, "Notification sender denied"},
      {"main", kConnected, "report_smoke", json::object(), false, "Command report_smoke not found"},
      {"main", kConnected, "tray_action", {{"action", "hide"}}, false, "Command tray_action not allowed by ACL"},
      {"tray-menu", kTrayPage, "report_tray_probe", json::object(), false, "Command report_tray_probe not found"},
      {"tray-menu", kTrayPage, "window_control", state, false, "Command window_control not allowed by ACL"},
      {"tray-menu", kTrayPage, "tray_action", {{"action", "hide"}}, true, ""},
      {"main", kConnected, "plugin:window|minimize", json::object(), false,
       "Command plugin:window|minimize not allowed by ACL"},
  };
  // call() first moves the window to c.url, and that navigation must succeed, so only URLs allowed
  // by the filters appear in the table.
  for (const auto& c : cases) {
    const InvokeOutcome out = call(c.label, c.url, c.command, c.args);
    EXPECT_EQ(out.ok, c.ok) << c.label << " " << c.url << " " << c.command << ": " << out.value.dump();
    if (!c.ok) {
      EXPECT_EQ(out.value, json(c.text)) << c.command;
    }
  }
}

TEST_F(DesktopTest, MissingOrMistypedArgumentsAreRefusedBeforeAnythingRuns) {
  start();
  // An empty object, a numeric action, null and a misspelled key. Each is refused with a string
  // error before any window action.
  for (const json& args : {json::object(), json{{"action", 3}}, json(nullptr), json{{"act", "hide"}}}) {
    const InvokeOutcome out = main_call("window_control", args);
    EXPECT_FALSE(out.ok) << args.dump();
    EXPECT_TRUE(out.value.is_string());
  }
  EXPECT_FALSE(main_call("notify_message", {{"title", "t"}}).ok);
  EXPECT_FALSE(main_call("notify_message", {{"title", 1}, {"body", "b"}}).ok);
  // Nothing ran for the refused calls: the window was not hidden and no notification was shown.
  EXPECT_TRUE(window("main").visible);
  EXPECT_TRUE(driver_->notifications().empty());
}

// ---- window_control ---------------------------------------------------------------------------

TEST_F(DesktopTest, WindowReportHasSortedKeysAndReadsTheWindow) {
  // nlohmann::json objects keep their keys in std::map order, so items() yields them sorted. The
  // list is the report's full key set of eleven names.
  start();
  const InvokeOutcome out = main_call("window_control", {{"action", "state"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"decorated", "fitsWorkArea", "height", "maximized", "minimized",
                                            "resizable", "tray", "tray_menu_visible", "uptimeMs", "visible",
                                            "width"}));
  const auto main = window("main");
  // Width and height are logical: the physical inner size divided by the window's scale.
  EXPECT_EQ(out.value["width"], json(main.inner.width / main.scale));
  EXPECT_EQ(out.value["height"], json(main.inner.height / main.scale));
  EXPECT_EQ(out.value["decorated"], json(main.decorated));
  EXPECT_EQ(out.value["visible"], json(true));
  EXPECT_EQ(out.value["maximized"], json(false));
  EXPECT_EQ(out.value["tray"], json(true));
  EXPECT_EQ(out.value["tray_menu_visible"], json(false));
  EXPECT_TRUE(out.value["uptimeMs"].is_number_unsigned());
  // Milliseconds since the StartupClock, and the report comes from a freshly started app, so it
  // stays far below a minute.
  EXPECT_LT(out.value["uptimeMs"].get<std::uint64_t>(), 60'000u);
  EXPECT_EQ(out.value["fitsWorkArea"], json(true));
  // Later reports never go back in time.
  const auto again = main_call("window_control", {{"action", "state"}});
  EXPECT_GE(again.value["uptimeMs"].get<std::uint64_t>(), out.value["uptimeMs"].get<std::uint64_t>());
}

TEST_F(DesktopTest, WindowReportWithoutAMonitorLeavesOutFitsWorkArea) {
  start();
  // The monitors are removed after start-up, so only the report sees the change.
  driver_->set_monitors({}, std::nullopt);
  const InvokeOutcome out = main_call("window_control", {{"action", "state"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_FALSE(out.value.contains("fitsWorkArea"));
  // Ten keys: the eleven of the full report less fitsWorkArea.
  EXPECT_EQ(out.value.size(), 10u);
}

TEST_F(DesktopTest, WindowReportReadFailureRejectsTheWholeCall) {
  start();
  // One failed query fails the whole report, and the call answers with that failure's text instead
  // of a partial report.
  driver_->fail("is_resizable", "query refused");
  const InvokeOutcome out = main_call("window_control", {{"action", "state"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, json("query refused"));
}

// The cases run in order on one window, and each starts from the state the previous one left. The
// second toggle_maximize undoes the first, and each restore follows a minimize or a hide.
TEST_F(DesktopTest, WindowActions) {
  start();
  struct Case {
    std::string action;
    bool ok;
    std::string error;
    std::function<void(const deskview::HeadlessWindow& before, const deskview::HeadlessWindow& after)> check;
    // True only for minimize and hide: each of them evaluates the attention-false script once in
    // the main window.
    bool attention_false;
  };
  const Case cases[] = {
      {"toggle_maximize", true, "", [](auto&, auto& a) { EXPECT_TRUE(a.maximized); }, false},
      {"toggle_maximize", true, "", [](auto&, auto& a) { EXPECT_FALSE(a.maximized); }, false},
      {"drag", true, "", [](auto& b, auto& a) { EXPECT_EQ(a.drags, b.drags + 1); }, false},
      {"resize:NorthWest", true, "",
       [](auto&, auto& a) {
         ASSERT_FALSE(a.resize_drags.empty());
         EXPECT_EQ(a.resize_drags.back(), deskview::ResizeDirection::NorthWest);
       },
       false},
      {"resize:South", true, "",
       [](auto&, auto& a) { EXPECT_EQ(a.resize_drags.back(), deskview::ResizeDirection::South); }, false},
      {"minimize", true, "", [](auto&, auto& a) { EXPECT_TRUE(a.minimized); }, true},
      {"restore", true, "", [](auto&, auto& a) { EXPECT_FALSE(a.minimized); EXPECT_TRUE(a.visible); }, false},
      {"hide", true, "", [](auto&, auto& a) { EXPECT_FALSE(a.visible); }, true},
      {"restore", true, "", [](auto&, auto& a) { EXPECT_TRUE(a.visible); EXPECT_TRUE(a.focused); }, false},
      {"state", true, "", [](auto& b, auto& a) { EXPECT_EQ(a.navigations, b.navigations); }, false},
      {"", false, "Unknown window action", nullptr, false},
      {"Hide", false, "Unknown window action", nullptr, false},
      {"resize", false, "Unknown window action", nullptr, false},
      {"close", false, "Unknown window action", nullptr, false},
      {"resize:", false, "Invalid resize direction", nullptr, false},
      {"resize:northwest", false, "Invalid resize direction", nullptr, false},
      {"resize:Up", false, "Invalid resize direction", nullptr, false},
  };
  // A successful action answers with a fresh state report, whose maximized and visible fields must
  // match the window after the action.
  for (const auto& c : cases) {
    const auto before = window("main");
    const InvokeOutcome out = main_call("window_control", {{"action", c.action}});
    const auto after = window("main");
    ASSERT_EQ(out.ok, c.ok) << c.action << ": " << out.value.dump();
    if (c.ok) {
      EXPECT_EQ(out.value["maximized"], json(after.maximized)) << c.action;
      EXPECT_EQ(out.value["visible"], json(after.visible)) << c.action;
      if (c.check) c.check(before, after);
    } else {
      EXPECT_EQ(out.value, json(c.error)) << c.action;
      // A refused action evaluates no script at all.
      EXPECT_EQ(after.evaluated, before.evaluated);
    }
    // The difference counts how many times this one action evaluated kAttentionFalse.
    const std::size_t attention = count(after.evaluated, kAttentionFalse) - count(before.evaluated, kAttentionFalse);
    EXPECT_EQ(attention, c.attention_false ? 1u : 0u) << c.action;
  }
}

TEST_F(DesktopTest, ConnectNavigatesToTheConnectedOrigin) {
  start();
  // The window is put on the bootstrap page first, so connect has to navigate it away to the
  // connected origin.
  ASSERT_TRUE(driver_->navigation("main", kBootstrap).get());
  const InvokeOutcome out = call("main", kBootstrap, "window_control", {{"action", "connect"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(window("main").url, kConnected);
}

TEST_F(DesktopTest, FailedWindowOperationsAnswerTheirTextAndSendNoAttention) {
  start();
  // Each window operation is made to fail, and the window_control action that uses it is called.
  // Operation and action share a name except start_dragging (drag), maximize (toggle_maximize) and
  // navigate (connect).
  for (const std::string op : {"hide", "minimize", "start_dragging", "maximize", "navigate"}) {
    driver_->fail(op, op + " refused");
    const std::string action = op == "start_dragging" ? "drag"
                               : op == "maximize"     ? "toggle_maximize"
                               : op == "navigate"     ? "connect"
                                                      : op;
    const auto before = window("main");
    const InvokeOutcome out = main_call("window_control", {{"action", action}});
    EXPECT_FALSE(out.ok) << action;
    // The call answers with the failure text itself, and no attention script is evaluated.
    EXPECT_EQ(out.value, json(op + " refused")) << action;
    EXPECT_EQ(window("main").evaluated, before.evaluated) << action;
  }
}

// ---- notify_message ---------------------------------------------------------------------------

TEST_F(DesktopTest, NotificationsAreCleanedAndShown) {
  start();
  // 150 letters; the shown title keeps only the first 100.
  const std::string letters150(150, 'a');
  struct Case {
    std::string title, body;
    bool ok;
    std::string shown_title, shown_body;
  };
  // Control characters are dropped without a space in their place ("Line\x01\x02 one" shows as
  // "Line one"), a newline becomes a space, and leading or trailing spaces are kept. Text that is
  // empty, or made only of whitespace and control characters, is refused.
  const Case cases[] = {
      {"Новое сообщение", "Привет!", true, "Новое сообщение", "Привет!"},
      {letters150, "b", true, std::string(100, 'a'), "b"},
      {"Line\x01\x02 one", "first\nsecond", true, "Line one", "first second"},
      {" padded ", " body ", true, " padded ", " body "},
      {"   \t\n", "body", false, "", ""},
      {"title", "", false, "", ""},
      {"title", "\n\r\t", false, "", ""},
      {"", "", false, "", ""},
  };
  // Expected number of notifications shown so far. A refused case must leave it unchanged.
  std::size_t shown = 0;
  for (const auto& c : cases) {
    const InvokeOutcome out = main_call("notify_message", {{"title", c.title}, {"body", c.body}});
    ASSERT_EQ(out.ok, c.ok) << c.title << ": " << out.value.dump();
    if (c.ok) {
      EXPECT_EQ(out.value, json(nullptr));
      ++shown;
      ASSERT_EQ(driver_->notifications().size(), shown);
      EXPECT_EQ(driver_->notifications().back(), std::make_pair(c.shown_title, c.shown_body));
    } else {
      EXPECT_EQ(out.value, json("Notification text required"));
      EXPECT_EQ(driver_->notifications().size(), shown);
    }
  }
  // A failed notification call answers with the backend's failure text.
  driver_->fail("show_notification", "toasts are off");
  const InvokeOutcome failed = main_call("notify_message", {{"title", "t"}, {"body", "b"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, json("toasts are off"));
}

// ---- Tray -------------------------------------------------------------------------------------

deskview::TrayIconEvent click(deskview::TrayIconEvent::Button button, double x, double y,
                              deskview::TrayIconEvent::ButtonState state = deskview::TrayIconEvent::ButtonState::up,
                              deskview::TrayIconEvent::Kind kind = deskview::TrayIconEvent::Kind::click) {
  // By default: the release of a single click on the "wemlo" icon, at (x, y).
  return {kind, button, state, {x, y}, "wemlo"};
}

TEST_F(DesktopTest, RightClickBeforeTheTrayPageIsReadyOpensTheMenuWhenItIs) {
  start();
  using B = deskview::TrayIconEvent::Button;
  // Both clicks come before the tray page has called "ready". Neither opens the menu yet.
  driver_->tray_event(click(B::right, 100, 100));
  driver_->tray_event(click(B::right, 1900, 1060));
  // The state call goes through the loop after both clicks, so the hidden menu seen next is not a
  // race.
  ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);  // the loop has seen both clicks
  EXPECT_FALSE(window("tray-menu").visible);

  ASSERT_TRUE(tray_call("ready").ok);
  const auto tray = window("tray-menu");
  EXPECT_TRUE(tray.visible);
  EXPECT_TRUE(tray.focused);
  // Only the later click's position is used: with the click at (1900, 1060) the 236 x 112 menu
  // spans from (1671, 955) to (1907, 1067).
  EXPECT_EQ(tray.position, (deskview::PhysicalPosition{1671, 955}));  // at the second click only
  EXPECT_EQ(tray.inner, (deskview::PhysicalSize{236, 112}));
  EXPECT_EQ(count(tray.evaluated, "window.wemloTrayOpen?.()"), 1u);

  // The report sees the open menu; a second "ready" opens nothing more.
  EXPECT_EQ(main_call("window_control", {{"action", "state"}}).value["tray_menu_visible"], json(true));
  ASSERT_TRUE(tray_call("hide").ok);
  EXPECT_FALSE(window("tray-menu").visible);
  EXPECT_EQ(count(window("tray-menu").evaluated, "window.wemloTrayReset?.()"), 1u);
  // The pending click was used up by the first "ready", so a second one leaves the menu closed.
  ASSERT_TRUE(tray_call("ready").ok);
  EXPECT_FALSE(window("tray-menu").visible);
  EXPECT_EQ(count(window("tray-menu").evaluated, "window.wemloTrayOpen?.()"), 1u);
}

TEST_F(DesktopTest, TrayIconClicks) {
  start([](HeadlessDriver& d) {
    // The second monitor starts at (-1920, -1080), covers 2880 x 1620 and has scale 1.5.
    d.set_monitors({make_monitor(0, 0, 1920, 1080, 1.0), make_monitor(-1920, -1080, 2880, 1620, 1.5)}, 0);
  });
  using B = deskview::TrayIconEvent::Button;
  using S = deskview::TrayIconEvent::ButtonState;
  using K = deskview::TrayIconEvent::Kind;
  // Calling ready and then hide leaves the page ready and the menu closed, so the clicks below
  // start from a known state.
  ASSERT_TRUE(tray_call("ready").ok);
  ASSERT_TRUE(tray_call("hide").ok);

  // Presses, middle clicks, double clicks and hovering do nothing.
  for (const auto& event : {click(B::right, 500, 500, S::down), click(B::middle, 500, 500),
                            click(B::right, 500, 500, S::up, K::double_click),
                            click(B::right, 500, 500, S::up, K::move), click(B::right, 500, 500, S::up, K::enter)}) {
    driver_->tray_event(event);
  }
  ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);
  EXPECT_FALSE(window("tray-menu").visible);

  // The release of the right button opens the menu, sized for the monitor under the cursor.
  driver_->tray_event(click(B::right, -1820, -1030));
  ASSERT_TRUE(wait([&] { return window("tray-menu").visible; }));
  EXPECT_EQ(window("tray-menu").position, (deskview::PhysicalPosition{-1831, -1041}));
  EXPECT_EQ(window("tray-menu").inner, (deskview::PhysicalSize{354, 168}));

  // Losing focus hides it.
  driver_->focus("tray-menu", false);
  ASSERT_TRUE(wait([&] { return !window("tray-menu").visible; }));

  // A left click brings the main window back from the tray.
  ASSERT_TRUE(main_call("window_control", {{"action", "minimize"}}).ok);
  ASSERT_TRUE(main_call("window_control", {{"action", "hide"}}).ok);
  driver_->tray_event(click(B::left, 10, 10));
  ASSERT_TRUE(wait([&] {
    const auto m = window("main");
    return m.visible && !m.minimized && m.focused;
  }));
}

TEST_F(DesktopTest, TrayClickFailureIsWrittenToStandardError) {
  start();
  ASSERT_TRUE(tray_call("ready").ok);
  // Finding the monitor under the cursor fails. The error is written to stderr with the prefix
  // "Tray action failed: " and the menu stays hidden.
  driver_->fail("monitor_from_point", "no monitors answer");
  testing::internal::CaptureStderr();
  driver_->tray_event(click(deskview::TrayIconEvent::Button::right, 10, 10));
  ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tray action failed: no monitors answer\n");
  EXPECT_FALSE(window("tray-menu").visible);
}

TEST_F(DesktopTest, TrayActionsOpenAndQuit) {
  start();
  ASSERT_TRUE(main_call("window_control", {{"action", "hide"}}).ok);
  const InvokeOutcome open = tray_call("open");
  ASSERT_TRUE(open.ok) << open.value.dump();
  EXPECT_EQ(open.value, json(nullptr));
  EXPECT_TRUE(window("main").visible);
  // "open" also closes the tray menu.
  EXPECT_FALSE(window("tray-menu").visible);
  // Action names are case-sensitive.
  EXPECT_EQ(tray_call("Open").value, json("Unknown tray action"));

  // "quit" answers null before the loop ends, and the exit code is 0.
  const InvokeOutcome quit = tray_call("quit");
  ASSERT_TRUE(quit.ok);
  EXPECT_EQ(quit.value, json(nullptr));
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(DesktopTest, NativeMenuItems) {
  start();
  ASSERT_TRUE(main_call("window_control", {{"action", "hide"}}).ok);
  driver_->menu_event("wemlo", "open");
  ASSERT_TRUE(wait([&] { return window("main").visible; }));

  ASSERT_TRUE(main_call("window_control", {{"action", "hide"}}).ok);
  driver_->fail("show", "cannot show");
  testing::internal::CaptureStderr();
  driver_->menu_event("wemlo", "open");
  // An unknown item id is ignored silently: the only line captured is the failed restore from the
  // "open" item before it.
  driver_->menu_event("wemlo", "Quit");
  ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Restore failed: cannot show\n");

  driver_->menu_event("wemlo", "quit");
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
}

// ---- Window events ----------------------------------------------------------------------------

TEST_F(DesktopTest, WindowEvents) {
  // Each case fires one event, waits for its visible effect if there is one, then uses a state
  // call so the loop has handled it, and checks the last script evaluated in that window.
  start();
  ASSERT_TRUE(tray_call("ready").ok);
  struct Case {
    const char* what;
    std::function<void()> fire;
    std::function<bool()> settled;
    std::string label;
    std::optional<std::string> script;  // the one script the event evaluates in `label`
  };
  // A failed ASSERT inside this lambda only returns from the lambda, and the case goes on.
  auto open_tray = [&] {
    driver_->tray_event(click(deskview::TrayIconEvent::Button::right, 900, 500));
    ASSERT_TRUE(wait([&] { return window("tray-menu").visible; }));
  };
  const Case cases[] = {
      {"main close request", [&] { driver_->close_request("main"); }, [&] { return !window("main").visible; },
       "main", kAttentionFalse},
      {"main focus gained", [&] { driver_->focus("main", true); }, nullptr, "main", kAttentionTrue},
      {"main focus lost", [&] { driver_->focus("main", false); }, nullptr, "main", kAttentionFalse},
      {"tray close request", [&] { open_tray(); driver_->close_request("tray-menu"); },
       [&] { return !window("tray-menu").visible; }, "tray-menu", "window.wemloTrayReset?.()"},
      {"tray focus lost", [&] { open_tray(); driver_->focus("tray-menu", false); },
       [&] { return !window("tray-menu").visible; }, "tray-menu", "window.wemloTrayReset?.()"},
      {"tray focus gained", [&] { driver_->focus("tray-menu", true); }, nullptr, "tray-menu", std::nullopt},
  };
  for (const auto& c : cases) {
    c.fire();
    if (c.settled) {
      ASSERT_TRUE(wait(c.settled)) << c.what;
    }
    // Taken after the wait, so only what the event did after it became visible is compared for the
    // case with no script.
    const auto before = window(c.label).evaluated;
    ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);  // the event has been handled
    const auto after = window(c.label);
    ASSERT_FALSE(after.evaluated.empty()) << c.what;
    if (c.script) {
      EXPECT_EQ(after.evaluated.back(), *c.script) << c.what;
    } else {
      EXPECT_EQ(after.evaluated, before) << c.what;
    }
  }
  // Neither window is ever closed.
  EXPECT_EQ(driver_->window_labels(), (std::vector<std::string>{"tray-menu", "main"}));
}

TEST_F(DesktopTest, MainCloseWhoseHideFailsWritesOneLine) {
  start();
  // When the hide on a close request fails, one line with the prefix "Hide failed: " is written,
  // the window stays visible and no attention script is evaluated.
  driver_->fail("hide", "hide refused");
  const auto before = window("main").evaluated;
  testing::internal::CaptureStderr();
  driver_->close_request("main");
  ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Hide failed: hide refused\n");
  EXPECT_TRUE(window("main").visible);
  EXPECT_EQ(window("main").evaluated, before);
}

// ---- Second launch, filters, requests ---------------------------------------------------------

TEST_F(DesktopTest, SecondLaunchShowsTheMainWindow) {
  start();
  ASSERT_TRUE(main_call("window_control", {{"action", "minimize"}}).ok);
  ASSERT_TRUE(main_call("window_control", {{"action", "hide"}}).ok);
  // The handler is run on the loop thread. run_on_main returns the lambda's result, so it is
  // finished before the window is read. The arguments and working directory have no effect on the
  // result checked.
  app_->run_on_main([&] { on_second_instance(*app_, {"--ignored"}, "/somewhere"); });
  const auto m = window("main");
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(m.minimized);
  EXPECT_TRUE(m.focused);
}

TEST_F(DesktopTest, NavigationNewWindowAndPermissionFilters) {
  start();
  // Refused: another host, plain http on the connected host, the tray page with a query, and the
  // tray window moving to the bootstrap page. Both windows keep their URLs.
  EXPECT_FALSE(driver_->navigation("main", "https://other.example/").get());
  EXPECT_FALSE(driver_->navigation("main", "http://" + std::string(kConnectedHost) + "/").get());
  EXPECT_FALSE(driver_->navigation("tray-menu", kTrayPage + "?x").get());
  EXPECT_FALSE(driver_->navigation("tray-menu", kBootstrap).get());
  EXPECT_EQ(window("main").url, kConnected);
  EXPECT_EQ(window("tray-menu").url, kTrayPage);

  // New-window requests from either window make no window; the state call then shows that both
  // requests were handled.
  driver_->new_window("main", "https://other.example/");
  driver_->new_window("tray-menu", kTrayPage);
  ASSERT_TRUE(main_call("window_control", {{"action", "state"}}).ok);
  EXPECT_EQ(driver_->window_labels().size(), 2u);

  using P = deskview::PermissionAnswer;
  // Only the main window on the connected origin gets default handling. The tray window, the
  // bootstrap page and a page whose URL can't be read are denied.
  EXPECT_EQ(driver_->permission("main", deskview::PermissionKind::camera).get(), P::default_handling);
  EXPECT_EQ(driver_->permission("tray-menu", deskview::PermissionKind::camera).get(), P::deny);
  ASSERT_TRUE(driver_->navigation("main", kBootstrap).get());
  EXPECT_EQ(driver_->permission("main", deskview::PermissionKind::microphone).get(), P::deny);
  driver_->fail("url", "url unavailable");
  ASSERT_TRUE(driver_->navigation("main", kConnected).get());
  driver_->fail("url", "url unavailable");
  EXPECT_EQ(driver_->permission("main", deskview::PermissionKind::geolocation).get(), P::deny);
}

TEST_F(DesktopTest, FailedFirstNavigationLeavesTheBootstrapPage) {
  testing::internal::CaptureStderr();
  // The first navigation fails, so the main window stays on the bootstrap page. expect_connected
  // is false so start() doesn't require the connected origin.
  start([](HeadlessDriver& d) { d.fail("navigate", "network is down"); }, false);
  // Only the failure line is written during start-up.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bundled interface startup failed: network is down\n");
  EXPECT_EQ(window("main").url, kBootstrap);
  EXPECT_TRUE(window("main").visible);
  // The interception is in place all the same, and the page's connect button still works.
  EXPECT_TRUE(driver_->request("main", "GET", kConnected).get().answered);
  ASSERT_TRUE(call("main", kBootstrap, "window_control", {{"action", "connect"}}).ok);
  EXPECT_EQ(window("main").url, kConnected);
}

TEST_F(DesktopTest, PackagedRequestsAreAnsweredFromMemory) {
  start();
  // The expected body is read straight from the source tree, so the bundled answer must match that
  // file byte for byte.
  std::ifstream in(std::string(WEMLO_SOURCE_DIR) + "/connected-web/index.html", std::ios::binary);
  std::stringstream index;
  index << in.rdbuf();

  auto root = driver_->request("main", "GET", kConnected).get();
  ASSERT_TRUE(root.answered);
  EXPECT_EQ(root.response.status, 200);
  EXPECT_EQ(root.response.reason, "OK");
  EXPECT_EQ(root.response.headers, bundled_response_headers("text/html"));
  EXPECT_EQ(std::string(root.response.body.begin(), root.response.body.end()), index.str());

  // Not answered: an API path, a HEAD request and a path with no packaged file. Such requests are
  // left to go out as usual.
  EXPECT_FALSE(driver_->request("main", "GET", kConnected + "api/me").get().answered);
  EXPECT_FALSE(driver_->request("main", "HEAD", kConnected + "index.html").get().answered);
  EXPECT_FALSE(driver_->request("main", "GET", kConnected + "messages").get().answered);
  // The query string is ignored when matching the packaged file.
  EXPECT_TRUE(driver_->request("main", "GET", kConnected + "index.html?from=tray").get().answered);
  // Nothing is intercepted for the tray window.
  EXPECT_FALSE(driver_->request("tray-menu", "GET", kConnected).get().answered);
}

// ---- Sender checks on their own ---------------------------------------------------------------

// An application with the shell's handler but plain windows (no filters), so that a window can be
// put on any page and the handler's own checks are seen behind the capability tables.
class SenderCheckTest : public ::testing::Test {
 protected:
  // A bare app: startup clock, tray menu state, the shell's own command handler and notifications.
  // The setup makes three plain windows on index.html, with no filters or capability tables shaped
  // by the shell.
  void SetUp() override {
    auto [backend, driver] = deskview::make_headless_backend();
    driver_.emplace(driver);
    deskview::AppBuilder builder;
    builder.manage(StartupClock{std::chrono::steady_clock::now()});
    builder.manage(TrayMenuState{});
    builder.invoke_handler(handle_own_command);
    builder.notifications();
    builder.backend(std::move(backend));
    builder.setup([](deskview::App& app) -> deskview::Result<void> {
      for (const char* label : {"main", "tray-menu", "other"}) {
        // The first window that fails to build ends setup with that window's error.
        if (auto w = deskview::WindowBuilder(app, label, "index.html").use_https_scheme(true).build(); !w) {
          return std::unexpected(w.error());
        }
      }
      return {};
    });
    // Static, because the built configuration keeps a pointer to its assets, as ConfigThreadTest
    // shows, so they must outlive the app.
    static const deskview::EmbeddedAssets no_assets{};
    auto app = builder.build(generated_context(no_assets, {32, 32}));
    ASSERT_TRUE(app) << app.error().display();
    app_.emplace(std::move(*app));
    loop_ = std::thread([this] { app_->run_until_exit(); });
    // All three windows must exist before any test hands a call to the handler.
    ASSERT_TRUE(driver_->wait_for([&] { return driver_->window_labels().size() == 3; }));
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }

  // Hands a call straight to the handler, as if the window were showing `url`.
  InvokeOutcome handle(const std::string& label, const std::string& url, const std::string& command, json args) {
    // Runs on the loop thread and waits for the result. The window is navigated to url first,
    // unless url is empty. The responder captures outcome by reference, so the handler must answer
    // before this lambda returns, and the answered() check confirms it.
    return app_->run_on_main([&] {
      deskview::Window window = *app_->get_window(label);
      if (!url.empty()) {
        EXPECT_TRUE(window.navigate(*deskview::parse_url(url))) << url;
      }
      InvokeOutcome outcome;
      deskview::InvokeRequest request{command, std::move(args), window, label,
                                      deskview::Responder([&](bool ok, json value) {
                                        outcome.ok = ok;
                                        outcome.value = std::move(value);
                                      })};
      EXPECT_TRUE(handle_own_command(request)) << command;
      EXPECT_TRUE(request.responder.answered()) << command;
      return outcome;
    });
  }

  IsolatedFolders folders_;
  std::optional<HeadlessDriver> driver_;
  std::optional<deskview::App> app_;
  std::thread loop_;
};

// window_control: main window only, on the connected origin or the bootstrap page (https or
// deskview scheme). notify_message: connected origin only, where the explicit default port 443 and
// a path are accepted. tray_action: tray window only, on the exact tray page. Another port, user
// info, http, a query or even an empty fragment is denied.
TEST_F(SenderCheckTest, EachCommandChecksItsSender) {
  const std::string host(kConnectedHost);
  const json state = {{"action", "state"}};
  const json hide = {{"action", "hide"}};
  const json note = {{"title", "t"}, {"body", "b"}};
  struct Case {
    std::string label, url, command;
    json args;
    std::optional<std::string> denial;  // nothing: passes the check
  };
  const Case cases[] = {
      {"main", kConnected, "window_control", state, std::nullopt},
      {"main", kBootstrap, "window_control", state, std::nullopt},
      {"main", "deskview://localhost/desktop-bootstrap.html", "window_control", state, std::nullopt},
      {"tray-menu", kTrayPage, "window_control", state, "Window sender denied"},
      {"other", kConnected, "window_control", state, "Window sender denied"},
      {"main", "https://other.example/", "window_control", state, "Window sender denied"},
      {"main", "https://" + host + ":8443/", "window_control", state, "Window sender denied"},
      {"main", "https://user@" + host + "/", "window_control", state, "Window sender denied"},
      {"main", "https://u:p@" + host + "/", "window_control", state, "Window sender denied"},
      {"main", "http://" + host + "/", "window_control", state, "Window sender denied"},
      {"main", kConnected, "notify_message", note, std::nullopt},
      {"main", "https://" + host + ":443/chats", "notify_message", note, std::nullopt},
      {"main", kBootstrap, "notify_message", note, "Notification sender denied"},
      {"main", "https://" + host + ":8443/", "notify_message", note, "Notification sender denied"},
      {"main", "https://user@" + host + "/", "notify_message", note, "Notification sender denied"},
      {"tray-menu", kConnected, "notify_message", note, "Notification sender denied"},
      {"tray-menu", kTrayPage, "tray_action", hide, std::nullopt},
      {"tray-menu", "deskview://localhost/wemlo-tray-menu.html", "tray_action", hide, std::nullopt},
      {"main", kTrayPage, "tray_action", hide, "Tray sender denied"},
      {"tray-menu", kTrayPage + "?x", "tray_action", hide, "Tray sender denied"},
      {"tray-menu", kTrayPage + "#", "tray_action", hide, "Tray sender denied"},
      {"tray-menu", kBootstrap, "tray_action", hide, "Tray sender denied"},
      {"tray-menu", kConnected + "wemlo-tray-menu.html", "tray_action", hide, "Tray sender denied"},
  };
  // Each case navigates its window first, so every URL in the table must parse and be accepted by
  // the plain window.
  for (const auto& c : cases) {
    const InvokeOutcome out = handle(c.label, c.url, c.command, c.args);
    if (c.denial) {
      EXPECT_FALSE(out.ok) << c.label << " " << c.url << " " << c.command;
      EXPECT_EQ(out.value, json(*c.denial)) << c.label << " " << c.url << " " << c.command;
    } else {
      EXPECT_TRUE(out.ok) << c.label << " " << c.url << " " << c.command << ": " << out.value.dump();
    }
  }
}

TEST_F(SenderCheckTest, DenialsChangeNothing) {
  // Puts the main window on the connected origin first, the state the denied calls start from.
  handle("main", kConnected, "window_control", {{"action", "state"}});
  const auto before = *driver_->window("tray-menu");
  EXPECT_EQ(handle("tray-menu", kTrayPage, "window_control", {{"action", "minimize"}}).value,
            json("Window sender denied"));
  EXPECT_EQ(handle("main", kBootstrap, "notify_message", {{"title", "t"}, {"body", "b"}}).value,
            json("Notification sender denied"));
  const auto after = *driver_->window("tray-menu");
  // A denied minimize from the tray window leaves it as it was and evaluates nothing.
  EXPECT_EQ(after.minimized, before.minimized);
  EXPECT_EQ(after.evaluated, before.evaluated);
  EXPECT_TRUE(driver_->notifications().empty());
}

// When the page URL can't be read, window_control and tray_action answer with the read error,
// while notify_message answers with its usual denial. The failure is armed again before each call.
TEST_F(SenderCheckTest, UnreadablePageUrl) {
  driver_->fail("url", "webview gone");
  EXPECT_EQ(handle("main", kConnected, "window_control", {{"action", "state"}}).value, json("webview gone"));
  driver_->fail("url", "webview gone");
  EXPECT_EQ(handle("main", kConnected, "notify_message", {{"title", "t"}, {"body", "b"}}).value,
            json("Notification sender denied"));
  driver_->fail("url", "webview gone");
  EXPECT_EQ(handle("tray-menu", kTrayPage, "tray_action", {{"action", "hide"}}).value, json("webview gone"));
  EXPECT_TRUE(driver_->notifications().empty());
}

// The handler returns false for names it does not own, including a different case and the empty
// name, and never answers them. The framework then answers, as in the "Command report_smoke not
// found" case above.
TEST_F(SenderCheckTest, OtherCommandsAreNotTaken) {
  app_->run_on_main([&] {
    for (const char* command : {"report_smoke", "report_tray_probe", "Window_control", ""}) {
      bool answered = false;
      deskview::InvokeRequest request{command, json::object(), *app_->get_window("main"), "main",
                                      deskview::Responder([&](bool, json) { answered = true; })};
      EXPECT_FALSE(handle_own_command(request)) << command;
      EXPECT_FALSE(answered) << command;
    }
  });
}

// ---- Fatal start-up paths ---------------------------------------------------------------------

// Runs the setup hook on the real configuration after `change` has been made to it.
void run_setup_with(const std::function<void(deskview::EmbeddedConfig&)>& change) {
  auto [backend, driver] = deskview::make_headless_backend();
  deskview::AppBuilder builder;
  builder.manage(StartupClock{std::chrono::steady_clock::now()});
  builder.setup(setup_app);
  builder.backend(std::move(backend));
  deskview::EmbeddedConfig config = generated_context(wemlo_desktop_assets(), {32, 32});
  change(config);
  auto app = builder.build(std::move(config));
  if (app) app->run_until_exit();
}

TEST(SetupDeathTest, AnotherIdentifierEndsStartUp) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, so the
  // child does not inherit the parent's threads part-way through.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IsolatedFolders folders;
  auto run_with_identifier = [](std::string identifier) {
    run_setup_with([&](deskview::EmbeddedConfig& config) { config.identifier = std::move(identifier); });
  };
  const std::string id(kAppIdentifier);
  // The first 30 characters differ from the identifier only if it is longer than 30; otherwise
  // this call would not die.
  EXPECT_DEATH(run_with_identifier(id.substr(0, 30)),
               "Failed to setup app: Connected desktop requires its separate connected-test configuration");
  std::string changed = id;
  // Flipping the lowest bit of the last character changes it by one code point (for example 'a'
  // becomes '`'), so the identifier is off by a single character.
  changed.back() ^= 1;
  EXPECT_DEATH(run_with_identifier(changed),
               "Failed to setup app: Connected desktop requires its separate connected-test configuration");
}

TEST(SetupDeathTest, NoWindowIconEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IsolatedFolders folders;
  // The tray icon comes from the default window icon, so removing it ends setup.
  EXPECT_DEATH(run_setup_with([](deskview::EmbeddedConfig& config) { config.default_window_icon.reset(); }),
               "Failed to setup app: Wemlo tray icon missing");
}

TEST(ConfigThreadTest, BuildsTheWholeConfiguration) {
  // The icon size passed here reaches the default window icon's width.
  const deskview::EmbeddedConfig config = build_config_on_thread(wemlo_desktop_assets(), {48, 48});
  EXPECT_EQ(config.identifier, std::string(kAppIdentifier));
  // The same assets object by address, not a copy.
  EXPECT_EQ(config.assets, &wemlo_desktop_assets());
  ASSERT_TRUE(config.default_window_icon);
  EXPECT_EQ(config.default_window_icon->width, 48u);
  EXPECT_EQ(config.capabilities.grants.size(), 5u);
}

}  // namespace
}  // namespace wemlo::desktop
