// wemlo-desktop on the real engine: the program's own start-up, setup hook, scripts, commands,
// tray and request interception, running in this process on the Chromium backend, with pages
// that run for real. The connected host cannot be reached from here, so everything that is not
// packaged fails as it would offline.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <deskview/app.h>
#include <deskview/chromium.h>
#include <deskview/window.h>

#include "e2e_support.h"
#include "main/build_settings.h"
#include "main/run_app.h"

namespace wemlo::e2e {
namespace {

const std::string kConnected = "https://" + std::string(wemlo::desktop::kConnectedHost) + "/";
const std::string kBootstrap = "https://deskview.localhost/desktop-bootstrap.html";
const fs::path kOutput = fs::path(WEMLO_SOURCE_DIR) / "test-output" / "e2e";

constexpr std::chrono::seconds kPageTime{30};
// How long a refused navigation or window gets to show itself, if it were not refused.
constexpr std::chrono::milliseconds kSettle{1500};

deskview::TrayIconEvent tray_click(deskview::TrayIconEvent::Button button, double x, double y) {
  deskview::TrayIconEvent event;
  event.kind = deskview::TrayIconEvent::Kind::click;
  event.button = button;
  event.state = deskview::TrayIconEvent::ButtonState::up;
  event.position = {x, y};
  event.id = "wemlo";
  return event;
}

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
    // The folders first: the window manager, too, keeps its files in this run's folders.
    folders_.emplace("wemlo-e2e-desktop");
    wm_.emplace();
    const std::string name = std::string("desktop-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto [backend, control] =
        deskview::make_chromium_backend_with_control(engine_options(kOutput, name, folders_->root()));
    control_.emplace(std::move(control));
    auto holder = std::make_shared<std::unique_ptr<deskview::Backend>>(std::move(backend));
    app_.emplace(wemlo::desktop::build_desktop_app([holder] { return std::move(*holder); }));
    exit_code_ = exit_promise_.get_future().share();
    loop_ = std::thread([this] { exit_promise_.set_value(app_->run_until_exit()); });
    main_.emplace(*control_, "main");
    tray_.emplace(*control_, "tray-menu");
    ASSERT_TRUE(main_->wait_for("location.href === " + json(kConnected).dump() +
                                    " && document.getElementById('root')?.textContent === 'Project'",
                                kPageTime))
        << "the main window shows " << main_->url();
  }

  void TearDown() override {
    if (loop_.joinable()) {
      if (!exited(std::chrono::milliseconds(0))) app_->exit(0);
      loop_.join();
    }
  }

  bool exited(std::chrono::milliseconds wait) {
    return exit_code_.valid() && exit_code_.wait_for(wait) == std::future_status::ready;
  }

  // A window's state as the framework reads it from the engine, on the main thread.
  std::optional<bool> window_flag(const std::string& label, deskview::Result<bool> (deskview::Window::*query)() const) {
    return app_->run_on_main([&]() -> std::optional<bool> {
      auto window = app_->get_window(label);
      if (!window) return std::nullopt;
      auto r = ((*window).*query)();
      if (!r) return std::nullopt;
      return *r;
    });
  }
  bool wait_flag(const std::string& label, deskview::Result<bool> (deskview::Window::*query)() const, bool want) {
    return wait_until([&] { return window_flag(label, query) == want; });
  }

  // The window-state report, as the title bar asks for it.
  json state_report() { return main_->run("window.__DESKVIEW__.invoke('window_control', {action: 'state'})"); }

  std::optional<PrivateFolders> folders_;
  std::optional<WindowManager> wm_;
  std::optional<deskview::ChromiumControl> control_;
  std::optional<deskview::App> app_;
  std::promise<int> exit_promise_;
  std::shared_future<int> exit_code_;
  std::thread loop_;
  std::optional<Page> main_;
  std::optional<Page> tray_;
};

TEST_F(DesktopE2E, PackagedApplicationReplacesTheBootstrapPageUnderTheConnectedOrigin) {
  EXPECT_EQ(main_->value("document.title"), "Wemlo");
  EXPECT_TRUE(main_->truthy("document.getElementById('wemlo-titlebar')"));
  EXPECT_EQ(main_->value("[...document.querySelectorAll('#wemlo-titlebar button')].map(b => b.dataset.action)"),
            json({"minimize", "toggle_maximize", "hide"}));

  // Every packaged answer carries exactly the five headers, whatever the file.
  const std::string csp = "object-src 'none'; base-uri 'self'; frame-ancestors 'self'; form-action 'self'";
  auto headers_of = [&](const std::string& path) {
    return main_->run("fetch(" + json(path).dump() +
                      ").then(r => ({status: r.status, statusText: r.statusText, headers: Object.fromEntries(r.headers)}))");
  };
  struct Row {
    std::string path;
    std::string type;
  };
  for (const Row& row : {Row{"/", "text/html"}, Row{"/index.html?from=test", "text/html"},
                         Row{"/assets/pages/projects/[projectId]-81f3c0de.js", "text/javascript"},
                         Row{"/assets/pages/projects/%5BprojectId%5D-81f3c0de.js", "text/javascript"},
                         Row{"/images/logo%402x.png", "image/png"}}) {
    json expected = {{"status", 200},
                     {"statusText", "OK"},
                     {"headers",
                      {{"content-type", row.type},
                       {"cache-control", "no-store"},
                       {"x-content-type-options", "nosniff"},
                       {"x-wemlo-desktop-asset", "bundled"},
                       {"content-security-policy", csp}}}};
    EXPECT_EQ(headers_of(row.path), json({{"value", expected}})) << row.path;
  }

  // What is not packaged goes to the network, which is not there: the call fails, the page stays.
  for (const std::string path : {"/api/v1/me", "/ws/events", "/dashboard", "/assets/pages/projects/%5bprojectId%5d-81f3c0de.js"}) {
    json r = main_->run("fetch(" + json(path).dump() + ").then(r => 'answered ' + r.status + ' ' + r.headers.get('x-wemlo-desktop-asset'))");
    EXPECT_TRUE(r.contains("error")) << path << ": " << r.dump();
  }
  EXPECT_EQ(main_->url(), kConnected);
  EXPECT_EQ(main_->text("#root"), "Project");
  EXPECT_TRUE(main_->truthy("document.getElementById('wemlo-titlebar')"));

  auto size = main_->screenshot(kOutput / "desktop-main-window.png");
  ASSERT_TRUE(size);
  EXPECT_GE(size->first, 360u);
  EXPECT_GE(size->second, 480u);
}

TEST_F(DesktopE2E, DesktopBridgeIsFrozenAndCannotBeReplaced) {
  json r = main_->value(R"((() => {
    const d = window.wemloDesktop;
    const descriptor = Object.getOwnPropertyDescriptor(window, 'wemloDesktop');
    let redefine = 'no error';
    try { Object.defineProperty(window, 'wemloDesktop', {value: {}}); } catch (e) { redefine = e.constructor.name; }
    window.wemloDesktop = {engine: 'replaced'};
    d.engine = 'changed';
    d.extra = 1;
    let strictWrite = 'no error';
    try { (function () { 'use strict'; d.version = '9.9.9'; })(); } catch (e) { strictWrite = e.constructor.name; }
    let listed = false;
    for (const key in window) if (key === 'wemloDesktop') listed = true;
    return {
      same: window.wemloDesktop === d,
      frozen: Object.isFrozen(d),
      writable: descriptor.writable, configurable: descriptor.configurable, enumerable: descriptor.enumerable,
      listed: listed || Object.keys(window).includes('wemloDesktop'),
      redefine, strictWrite,
      deleted: delete window.wemloDesktop,
      members: Object.keys(d).sort(),
      engine: d.engine, platform: d.platform, mode: d.mode,
      version: typeof d.version === 'string' && /^\d+\.\d+\.\d+/.test(d.version),
      active: d.isWindowActive(),
    };
  })())");
  EXPECT_EQ(r, json({{"same", true},
                     {"frozen", true},
                     {"writable", false},
                     {"configurable", false},
                     {"enumerable", false},
                     {"listed", false},
                     {"redefine", "TypeError"},
                     {"strictWrite", "TypeError"},
                     {"deleted", false},
                     {"members", {"engine", "isWindowActive", "mode", "notifyMessage", "platform", "version"}},
                     {"engine", "deskview"},
                     {"platform", "windows"},
                     {"mode", "connected-test"},
                     {"version", true},
                     {"active", true}}));
}

TEST_F(DesktopE2E, NotificationsComeOnlyFromTheConnectedApplication) {
  EXPECT_EQ(main_->run("wemloDesktop.notifyMessage('Новое сообщение', 'Анна:\\nпривет')"), json({{"value", nullptr}}));
  const std::pair<std::string, std::string> shown{"Новое сообщение", "Анна: привет"};
  EXPECT_TRUE(wait_until([&] {
    auto all = control_->notifications();
    return std::find(all.begin(), all.end(), shown) != all.end();
  })) << "the notification never reached the notification facility";
  EXPECT_EQ(main_->run("wemloDesktop.notifyMessage(' ', 'text')"), json({{"error", "Notification text required"}}));

  // The desktop's own bootstrap page has the bridge and the title bar but may not notify.
  main_->run("location.href = " + json(kBootstrap).dump());
  ASSERT_TRUE(main_->wait_for("location.href === " + json(kBootstrap).dump() +
                              " && document.readyState === 'complete' && document.getElementById('retry')"))
      << main_->url();
  const auto before = control_->notifications().size();
  EXPECT_EQ(main_->run("wemloDesktop.notifyMessage('Новое сообщение', 'привет')"),
            json({{"error", "Notification sender denied"}}));
  EXPECT_EQ(control_->notifications().size(), before);
  EXPECT_TRUE(main_->truthy("document.getElementById('wemlo-titlebar')"));
  EXPECT_TRUE(state_report()["value"].contains("maximized")) << state_report();
  EXPECT_EQ(main_->text("#status"), "Подключаемся…");
  main_->screenshot(kOutput / "desktop-bootstrap-page.png");

  // Its button brings the connected application back.
  ASSERT_TRUE(main_->click("#retry"));
  EXPECT_TRUE(main_->wait_for("location.href === " + json(kConnected).dump() +
                              " && document.getElementById('root')?.textContent === 'Project'",
                              kPageTime))
      << main_->url();
}

TEST_F(DesktopE2E, ForeignNavigationAndNewWindowsDoNothing) {
  ASSERT_EQ(main_->value("window.__marker = 'this document'"), "this document");
  const auto pages_before = control_->page_count("main");
  ASSERT_TRUE(pages_before);

  main_->run("window.open('https://example.org/'), null");
  main_->run(R"((() => {
    const a = document.createElement('a');
    a.href = 'https://example.org/elsewhere';
    a.target = '_blank';
    document.body.append(a);
    a.click();
  })())");
  main_->run("location.href = 'https://example.org/'");
  std::this_thread::sleep_for(kSettle);

  EXPECT_EQ(main_->url(), kConnected);
  EXPECT_EQ(main_->value("window.__marker"), "this document") << "the document was replaced";
  EXPECT_EQ(main_->text("#root"), "Project");
  const auto pages_after = control_->page_count("main");
  ASSERT_TRUE(pages_after);
  EXPECT_EQ(*pages_after, *pages_before) << "a window was opened";

  // The filter lets the connected origin through: a packaged route page loads.
  main_->run("location.href = '/dashboard.html'");
  EXPECT_TRUE(main_->wait_for("location.pathname === '/dashboard.html' && document.readyState === 'complete'"))
      << main_->url();
}

// Going back inside the connected origin is a navigation like any other: the page goes back and
// the window stays shown and in the foreground for the page.
TEST_F(DesktopE2E, GoingBackInsideTheConnectedOriginIsNoClose) {
  main_->run("location.href = '/dashboard.html'");
  ASSERT_TRUE(main_->wait_for("location.pathname === '/dashboard.html' && document.readyState === 'complete'"))
      << main_->url();
  main_->run("history.back()");
  EXPECT_TRUE(main_->wait_for("location.href === " + json(kConnected).dump() + " && document.readyState === 'complete'"))
      << main_->url();
  EXPECT_EQ(window_flag("main", &deskview::Window::is_visible), true);
  EXPECT_EQ(main_->value("wemloDesktop.isWindowActive()"), true);
}

// The engine dies under the application: it ends rather than lingering without its window, and
// the dead engine leaves no process behind.
TEST_F(DesktopE2E, LosingTheEngineEndsTheApplication) {
  const int browser = control_->browser_pid("main").value_or(0);
  ASSERT_GT(browser, 0);
  ASSERT_EQ(kill(browser, SIGKILL), 0);
  ASSERT_TRUE(exited(std::chrono::seconds(20))) << "the application stayed without its window";
  EXPECT_EQ(exit_code_.get(), deskview::kEngineLostExitCode);
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(browser)); }, std::chrono::seconds(5)))
      << "the dead engine was never reaped";
}

// Plain http to the connected host is not the connected origin: the navigation is cancelled and
// the page stays, rather than the engine quietly taking the https address in its place.
TEST_F(DesktopE2E, PlainHttpToTheConnectedHostIsRefused) {
  ASSERT_EQ(main_->value("window.__marker = 'this document'"), "this document");
  main_->run("location.href = 'http://" + std::string(wemlo::desktop::kConnectedHost) + "/dashboard.html'");
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(main_->url(), kConnected);
  EXPECT_EQ(main_->value("window.__marker"), "this document") << "the document was replaced";
}

TEST_F(DesktopE2E, TitleBarButtonsChangeTheRealWindowState) {
  if (!wm_->available()) GTEST_SKIP() << "needs a display with a window manager";
  using W = deskview::Window;
  const std::string bar = "#wemlo-titlebar ";
  ASSERT_TRUE(wait_flag("main", &W::is_visible, true));

  ASSERT_TRUE(main_->click(bar + "[data-action=toggle_maximize]"));
  EXPECT_TRUE(wait_flag("main", &W::is_maximized, true));
  EXPECT_TRUE(main_->wait_for("document.body.dataset.wemloMaximized === 'true'"));
  EXPECT_EQ(main_->value("document.querySelector('[data-action=toggle_maximize]').title"), "Восстановить размер");
  EXPECT_TRUE(main_->truthy(
      "[...document.querySelectorAll('.wemlo-resize-edge')].every(e => getComputedStyle(e).display === 'none')"));
  EXPECT_EQ(state_report()["value"]["maximized"], true);
  main_->screenshot(kOutput / "desktop-main-window-maximized.png");

  ASSERT_TRUE(main_->click(bar + "[data-action=toggle_maximize]"));
  EXPECT_TRUE(wait_flag("main", &W::is_maximized, false));
  EXPECT_TRUE(main_->wait_for("document.body.dataset.wemloMaximized === 'false'"));
  EXPECT_EQ(main_->value("document.querySelector('[data-action=toggle_maximize]').title"), "Развернуть");
  EXPECT_EQ(state_report()["value"]["maximized"], false);

  ASSERT_TRUE(main_->click(bar + "[data-action=minimize]"));
  EXPECT_TRUE(wait_flag("main", &W::is_minimized, true));
  EXPECT_EQ(state_report()["value"]["minimized"], true);
  EXPECT_EQ(main_->run("window.__DESKVIEW__.invoke('window_control', {action: 'restore'}).then(r => r.minimized)"),
            json({{"value", false}}));
  EXPECT_TRUE(wait_flag("main", &W::is_minimized, false));

  // Hiding tells the page it lost the foreground; the tray icon brings the window back.
  ASSERT_TRUE(main_->click(bar + "[data-action=hide]"));
  EXPECT_TRUE(wait_flag("main", &W::is_visible, false));
  EXPECT_TRUE(main_->wait_for("wemloDesktop.isWindowActive() === false"));
  EXPECT_EQ(state_report()["value"]["visible"], false);
  control_->tray_event(tray_click(deskview::TrayIconEvent::Button::left, 10, 10));
  EXPECT_TRUE(wait_flag("main", &W::is_visible, true));
  EXPECT_EQ(window_flag("main", &W::is_minimized), false);
  EXPECT_EQ(state_report()["value"]["visible"], true);
}

TEST_F(DesktopE2E, TrayMenuOpensAtAClickAndSendsOpenAndQuit) {
  using W = deskview::Window;
  ASSERT_TRUE(tray_->wait_for("typeof window.wemloTrayOpen === 'function'"));
  EXPECT_EQ(window_flag("tray-menu", &W::is_visible), false);

  // The main window goes to the tray first, so that "open" has something to bring back.
  const bool can_hide = wm_->available() || !have_display();
  if (can_hide) {
    ASSERT_TRUE(main_->click("#wemlo-titlebar [data-action=hide]"));
    EXPECT_TRUE(wait_flag("main", &W::is_visible, false));
  }

  const std::string panel_settled =
      "getComputedStyle(document.getElementById('tray-menu')).opacity === '1' && document.getAnimations().length === 0";
  control_->tray_event(tray_click(deskview::TrayIconEvent::Button::right, 1200, 760));
  ASSERT_TRUE(wait_flag("tray-menu", &W::is_visible, true)) << "the tray menu did not open";
  ASSERT_TRUE(tray_->wait_for(panel_settled));
  EXPECT_EQ(tray_->value("document.activeElement?.dataset.action"), "open");
  auto size = tray_->screenshot(kOutput / "desktop-tray-menu.png");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{236, 112}));

  ASSERT_TRUE(tray_->click("[data-action=open]"));
  EXPECT_TRUE(wait_flag("tray-menu", &W::is_visible, false));
  EXPECT_TRUE(wait_flag("main", &W::is_visible, true));
  EXPECT_FALSE(exited(std::chrono::milliseconds(0)));

  control_->tray_event(tray_click(deskview::TrayIconEvent::Button::right, 1200, 760));
  ASSERT_TRUE(wait_flag("tray-menu", &W::is_visible, true));
  ASSERT_TRUE(tray_->wait_for(panel_settled));
  ASSERT_TRUE(tray_->click("[data-action=quit]"));
  ASSERT_TRUE(exited(std::chrono::seconds(20))) << "quit did not end the application";
  EXPECT_EQ(exit_code_.get(), 0);
}

}  // namespace
}  // namespace wemlo::e2e
