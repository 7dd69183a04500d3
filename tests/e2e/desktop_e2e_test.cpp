// wemlo-desktop on the real engine: the program's own start-up, setup hook, scripts, commands,
// tray and request interception, running in this process on the Chromium backend, with pages
// that run for real. The connected host cannot be reached from here, so everything that is not
// in the bundled web fails as it would offline.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <deskview/app.h>
#include <deskview/testing/chromium_control.h>
#include <deskview/window.h>

#include "desktop_peers.h"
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
    // The desktop the program meets: a session bus with a notification daemon, and a system tray.
    if (have_display()) {
      bus_.emplace();
      dunst_.emplace(*bus_);
      trayer_.emplace();
    }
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

  void TearDown() override { end_app(); }

  // Ends the program, as its process end would: the loop first, then the framework.
  void end_app() {
    if (loop_.joinable()) {
      if (!exited(std::chrono::milliseconds(0))) app_->exit(0);
      loop_.join();
    }
    app_.reset();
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
  std::optional<deskview::testing::PrivateBus> bus_;
  std::optional<deskview::testing::Dunst> dunst_;
  std::optional<deskview::testing::Trayer> trayer_;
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

  // Every answer from the bundled web carries exactly the five headers, whatever the file.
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

  // What is not in the bundled web goes to the network, which is not there: the call fails, the page stays.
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
  if (!dunst_) GTEST_SKIP() << "the notification daemon needs a display";
  // What the page sends, and what the desktop's notification daemon shows: control characters
  // dropped from the title, turned into spaces in the body, both cut to their lengths.
  const std::string long_title(120, 'T');
  const std::string long_body(300, 'b');
  struct Case {
    std::string title_js, body_js;
    std::array<std::string, 3> shown;
  };
  const std::vector<Case> cases = {
      {"'Новое сообщение'", "'Анна:\\nпривет'", {"Wemlo", "Новое сообщение", "Анна: привет"}},
      {"'\\u0007Re\\u0000: ' + 'T'.repeat(120)", "'x\\ty' + 'b'.repeat(300)",
       {"Wemlo", "Re: " + long_title.substr(0, 96), "x y" + long_body.substr(0, 237)}},
      {"'A & <b>B</b>'", "'1 < 2 && <i>x</i>'", {"Wemlo", "A & <b>B</b>", "1 < 2 && <i>x</i>"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_->run("wemloDesktop.notifyMessage(" + c.title_js + ", " + c.body_js + ")"),
              json({{"value", nullptr}}))
        << c.title_js;
  std::vector<std::array<std::string, 3>> history;
  ASSERT_TRUE(wait_until([&] { return (history = deskview::testing::Dunst::history()).size() == cases.size(); }))
      << "the notification daemon holds " << history.size() << " notifications";
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(history[i], cases[i].shown) << cases[i].title_js;
  EXPECT_EQ(main_->run("wemloDesktop.notifyMessage(' ', 'text')"), json({{"error", "Notification text required"}}));

  // With no notification service on the bus the page learns why.
  dunst_->stop();
  json failed = main_->run("wemloDesktop.notifyMessage('Новое сообщение', 'привет')");
  ASSERT_TRUE(failed.contains("error")) << failed;
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("The notification could not be shown: ")) << failed;
  EXPECT_NE(failed["error"].get<std::string>().find("org.freedesktop.Notifications"), std::string::npos) << failed;

  // The desktop's own bootstrap page has the bridge and the title bar but may not notify.
  main_->run("location.href = " + json(kBootstrap).dump());
  ASSERT_TRUE(main_->wait_for("location.href === " + json(kBootstrap).dump() +
                              " && document.readyState === 'complete' && document.getElementById('retry')"))
      << main_->url();
  EXPECT_EQ(main_->run("wemloDesktop.notifyMessage('Новое сообщение', 'привет')"),
            json({{"error", "Notification sender denied"}}));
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
  // The hidden tray menu opens in the main window's browser once the main page is up: counted
  // among its pages from the start.
  ASSERT_TRUE(tray_->wait_for("document.readyState === 'complete'", kPageTime)) << tray_->url();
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

  // The filter lets the connected origin through: a route page of the bundled web loads.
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
  // In the foreground for the page once the window has its focus: another window on the shared
  // screen may hold the focus a moment, but a back step taken for a close would leave the window
  // hidden and the page told so for good.
  EXPECT_TRUE(main_->wait_for("wemloDesktop.isWindowActive() === true"));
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

// A page's process dies under the application (killed, out of memory): the page comes back where
// it was, with the title bar and the desktop bridge, before the user could close the crash page;
// the tray menu's page comes back as well, and keeps opening at a right click.
TEST_F(DesktopE2E, ACrashedPageComesBackWithItsScripts) {
  using W = deskview::Window;
  ASSERT_EQ(main_->value("window.__before = 'the document before'"), "the document before");
  ASSERT_TRUE(control_->crash_page("main"));
  EXPECT_TRUE(main_->wait_for("window.__before === undefined && document.readyState === 'complete' && "
                              "document.getElementById('root')?.textContent === 'Project'",
                              kPageTime))
      << main_->url();
  EXPECT_EQ(main_->url(), kConnected);
  EXPECT_TRUE(main_->truthy("document.getElementById('wemlo-titlebar')"));
  EXPECT_EQ(main_->value("wemloDesktop.platform"), "windows");
  EXPECT_TRUE(state_report().contains("value")) << state_report();
  EXPECT_EQ(window_flag("main", &W::is_visible), true);

  ASSERT_TRUE(tray_->wait_for("typeof window.wemloTrayOpen === 'function'"));
  ASSERT_EQ(tray_->value("window.__before = 'the document before'"), "the document before");
  ASSERT_TRUE(control_->crash_page("tray-menu"));
  ASSERT_TRUE(tray_->wait_for("window.__before === undefined && typeof window.wemloTrayOpen === 'function'", kPageTime));
  control_->tray_event(tray_click(deskview::TrayIconEvent::Button::right, 1200, 760));
  EXPECT_TRUE(wait_flag("tray-menu", &W::is_visible, true)) << "the tray menu no longer opens";
  EXPECT_FALSE(exited(std::chrono::milliseconds(0)));
  EXPECT_FALSE(control_->tray("wemlo")->settings.menu) << "the custom menu is still there: no native one";
}

// A page that dies again as soon as it is back cannot be kept. Without its tray window the icon
// carries the native menu and the line says why; without its main window the application ends.
TEST_F(DesktopE2E, APageThatKeepsDyingTakesItsWindowAway) {
  auto crash_twice = [&](Page& page, const std::string& label, const std::string& ready) {
    ASSERT_TRUE(page.wait_for(ready));
    page.run("window.__before = true");
    ASSERT_TRUE(control_->crash_page(label));
    ASSERT_TRUE(page.wait_for("window.__before === undefined && (" + ready + ")", kPageTime));
    ASSERT_TRUE(control_->crash_page(label));
  };
  testing::internal::CaptureStderr();
  crash_twice(*tray_, "tray-menu", "typeof window.wemloTrayOpen === 'function'");
  ASSERT_TRUE(wait_until([&] {
    auto tray = control_->tray("wemlo");
    return tray && tray->settings.menu;
  })) << "the tray icon was left without a menu";
  const std::string err = testing::internal::GetCapturedStderr();
  // One line says why (the updater, finding no network here, may write its own beside it).
  EXPECT_NE(("\n" + err).find("\nCustom tray menu unavailable, using native menu: the page's process died again"),
            std::string::npos)
      << err;
  const auto menu = *control_->tray("wemlo")->settings.menu;
  ASSERT_EQ(menu.items.size(), 2u);
  EXPECT_EQ(menu.items[0].text, "Открыть Wemlo");
  EXPECT_EQ(menu.items[1].text, "Выйти");
  EXPECT_FALSE(exited(std::chrono::milliseconds(0)));

  crash_twice(*main_, "main", "document.getElementById('root')?.textContent === 'Project'");
  ASSERT_TRUE(exited(std::chrono::seconds(20))) << "the application stayed without its window";
  EXPECT_EQ(exit_code_.get(), deskview::kEngineLostExitCode);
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

// The tray menu's place for a click at (x, y) on a monitor at scale 1: beside the cursor, 7 pixels
// over it, above it where it fits, kept on the monitor.
std::pair<int, int> tray_menu_place(const deskview::Monitor& m, double x, double y) {
  const double W = 236, H = 112, margin = 7;
  const double left = m.position.x, top = m.position.y, right = left + m.size.width, bottom = top + m.size.height;
  const double x0 = x - margin + W <= right ? x - margin : x - W + margin;
  const double y0 = y - H + margin >= top ? y - H + margin : y - margin;
  return {static_cast<int>(std::lround(std::clamp(x0, left, std::max(right - W, left)))),
          static_cast<int>(std::lround(std::clamp(y0, top, std::max(bottom - H, top))))};
}

TEST_F(DesktopE2E, TrayIconInTheSystemTrayShowsTheWindowAndOpensTheMenuWhereClicked) {
  using W = deskview::Window;
  if (!trayer_) GTEST_SKIP() << "the system tray needs a display";
  std::string icon_window;
  auto icon = deskview::testing::shown_window("wemlo", &icon_window);
  ASSERT_TRUE(icon) << "the tray icon never showed in the system tray";
  EXPECT_EQ(deskview::testing::command_output("xdotool getwindowname " + icon_window), "Wemlo\n");
  ASSERT_TRUE(tray_->wait_for("typeof window.wemloTrayOpen === 'function'"));

  // A left click on the icon brings the hidden main window back.
  if (wm_->available()) {
    ASSERT_TRUE(main_->click("#wemlo-titlebar [data-action=hide]"));
    ASSERT_TRUE(wait_flag("main", &W::is_visible, false));
    ASSERT_TRUE(deskview::testing::command_output("xdotool mousemove " + std::to_string(icon->cx()) + " " +
                                                  std::to_string(icon->cy()) + " click 1"));
    EXPECT_TRUE(wait_flag("main", &W::is_visible, true)) << "a left click did not show the main window";
    EXPECT_EQ(window_flag("tray-menu", &W::is_visible), false) << "a left click opened the menu";
  }

  // A right click opens the tray menu page beside the cursor.
  const int x = icon->cx() - 2, y = icon->cy() + 1;
  ASSERT_TRUE(deskview::testing::command_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                                                " click 3"));
  ASSERT_TRUE(wait_flag("tray-menu", &W::is_visible, true)) << "the tray menu did not open";
  auto placed = app_->run_on_main([&]() -> std::optional<std::pair<deskview::PhysicalPosition, deskview::Monitor>> {
    auto window = app_->get_window("tray-menu");
    auto monitor = app_->monitor_from_point(x, y);
    if (!window || !monitor || !*monitor) return std::nullopt;
    auto position = window->outer_position();
    if (!position) return std::nullopt;
    return std::pair{*position, **monitor};
  });
  ASSERT_TRUE(placed);
  const auto expected = tray_menu_place(placed->second, x, y);
  EXPECT_EQ(placed->first.x, expected.first);
  EXPECT_EQ(placed->first.y, expected.second);
  ASSERT_TRUE(std::system(("import -window root " + (kOutput / "desktop-tray-icon-menu.png").string()).c_str()) == 0);

  // Quitting from the menu ends the program, and the icon leaves the tray.
  ASSERT_TRUE(tray_->wait_for("getComputedStyle(document.getElementById('tray-menu')).opacity === '1'"));
  ASSERT_TRUE(tray_->click("[data-action=quit]"));
  ASSERT_TRUE(exited(std::chrono::seconds(20)));
  end_app();
  EXPECT_TRUE(wait_until([] { return deskview::testing::windows_of_class("wemlo").empty(); }))
      << "the icon stayed in the tray after the program ended";
}

}  // namespace
}  // namespace wemlo::e2e
