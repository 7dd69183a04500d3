/*
 * Exercises an App on the headless backend: its main loop and cross-thread calls, the setup hook,
 * managed state, the updater settings check, backend failures, the local data folder, tray icons
 * and menus, notifications and the serving of bundled assets. Most tests go through RunningApp,
 * which runs the loop on a thread of its own, so the test thread acts as any other thread. The
 * headless driver records what the app asked the backend for, injects failures by operation name
 * and delivers events as the engine or user would. The asset tests are built only when the
 * generated asset headers are present.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "deskview/menu.h"
#include "deskview/os/paths.h"
#include "deskview/notification.h"
#include "deskview/tray.h"
#include "running_app.h"

#if __has_include("deskview_test_assets_csp.h")
#include "deskview_test_assets_csp.h"
#include "deskview_test_assets_noindex.h"
// Only the CSP asset header is probed; when it exists the noindex header is assumed to exist too,
// and the asset tests at the end are compiled.
#define HAVE_TEST_ASSETS 1
#endif

namespace deskview {
namespace {

using testing::basic_config;
using testing::RunningApp;

// Eight threads each make 50 nested awaited calls, so the expected sum is 50 * 28 = 1400.
TEST(MainLoop, PostAndAwaitFromOtherThreads) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  ASSERT_TRUE(running.built());
  App& app = running.app();
  // RunningApp runs the loop on its own thread, so this id must differ from the test thread's.
  const auto main_id = running.on_main([] { return std::this_thread::get_id(); });
  EXPECT_NE(main_id, std::this_thread::get_id());
  EXPECT_FALSE(app.is_main_thread());

  // Atomic because all eight threads add to it at once.
  std::atomic<int> sum = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Awaited calls run on the main thread and hand their result back.
        const int v = app.run_on_main([&] {
          EXPECT_TRUE(app.is_main_thread());
          EXPECT_EQ(std::this_thread::get_id(), main_id);
          // Awaiting from the main thread itself runs at once instead of deadlocking.
          return app.run_on_main([t] { return t; });
        });
        // Thread t adds t on each of its 50 iterations, 50 * t in all.
        sum += v;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sum.load(), 50 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));

  // Posted tasks run in the order they were posted.
  std::vector<int> order;
  // Only the main thread touches `order`, so it needs no lock.
  for (int i = 0; i < 100; ++i) app.post([&order, i] { order.push_back(i); });
  // Queued behind the 100 posts, this call returns only after they have all run, which is what
  // makes `order` safe to read here.
  running.on_main([] {});
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Both kinds of runtime task, blocking and non-blocking, may await the main thread and see
// is_main_thread() as true there.
TEST(MainLoop, RuntimeTasksReachTheMainThread) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  App& app = running.app();
  auto label = app.runtime().spawn_blocking([&] {
    return app.run_on_main([&] { return app.is_main_thread(); });
  });
  EXPECT_TRUE(label.get());
  // The promise carries the non-blocking task's answer back to the test thread.
  std::promise<bool> seen;
  app.runtime().spawn([&] { seen.set_value(app.run_on_main([&] { return app.is_main_thread(); })); });
  EXPECT_TRUE(seen.get_future().get());
}

// The hook runs before any window exists, on the main thread, exactly once, and before the
// RunningApp constructor returns.
TEST(MainLoop, ExitCodeAndSetupHookRunsFirstOnce) {
  std::atomic<int> setups = 0;
  std::thread::id setup_thread;
  AppBuilder builder;
  builder.setup([&](App& app) -> Result<void> {
    ++setups;
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.windows().empty());
    auto window = WindowBuilder(app, "main", "index.html").build();
    if (!window) return std::unexpected(window.error());
    return {};
  });
  RunningApp running(builder, basic_config());
  // The constructor waits for a posted task to run, so the hook has already finished by this
  // point.
  EXPECT_EQ(setups.load(), 1);
  EXPECT_EQ(running.driver().window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(setup_thread, running.on_main([] { return std::this_thread::get_id(); }));
  // The future is taken before exit so the loop thread's return value from run_until_exit can be
  // read; the later exit(0) in the destructor does not change it.
  auto code = running.exit_code();
  running.app().exit(7);
  EXPECT_EQ(code.get(), 7);
}

TEST(MainLoopDeathTest, FailingSetupHookIsFatal) {
  // The threadsafe style re-executes the test binary for the child instead of forking a process
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run_failing_setup = [] {
    AppBuilder builder;
    // The driver half is dropped here: nothing is injected, and RunningApp is avoided because the
    // process is expected to die.
    builder.backend(make_headless_backend().first).setup([](App&) -> Result<void> {
      return make_error("no icon here");
    });
    auto app = builder.build(basic_config());
    if (app) app->run_until_exit();
  };
  // The anchored pattern requires that stderr holds exactly this one line.
  EXPECT_DEATH(run_failing_setup(), "^Failed to setup app: no icon here\n$");
}

// A type can be managed only once; the first value stays, and lookups are by type.
TEST(ManagedStateOnApp, RegisteredOnceAndFoundByType) {
  struct Clock {
    int started;
  };
  struct Other {};
  AppBuilder builder;
  builder.manage(Clock{42});
  // The builder accepts the call without error, but 42 is the value that remains.
  builder.manage(Clock{43});  // refused: the first stays
  RunningApp running(builder, basic_config());
  App& app = running.app();
  EXPECT_EQ(app.state<Clock>().started, 42);
  // The app's manage reports whether it stored the value: false for a type already present, true
  // for a new one.
  EXPECT_FALSE(app.manage(Clock{44}));
  EXPECT_EQ(app.try_state<Other>(), nullptr);
  EXPECT_TRUE(app.manage(Other{}));
  EXPECT_NE(app.try_state<Other>(), nullptr);
}

// Unlike try_state, which gives nullptr, state<T> on a missing type ends the process.
TEST(ManagedStateOnAppDeathTest, MissingStateIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Missing {};
  auto look_up_missing = [] {
    AppBuilder builder;
    builder.backend(make_headless_backend().first);
    auto app = builder.build(basic_config());
    (void)app->state<Missing>();
  };
  EXPECT_DEATH(look_up_missing(), "managed state missing");
}

struct UpdaterCase {
  const char* settings;  // JSON of plugin_settings
  bool builds;
};

// With the facility on, "updater" must be an object with a string pubkey (even an empty one);
// requireSignedVersion must be a bool; "windows", if present, must be an object whose installMode
// is one of quiet, basicUi or passive.
TEST(UpdaterFacility, SettingsAreCheckedAtBuild) {
  const UpdaterCase cases[] = {
      {R"({})", true},
      {R"({"other": 1})", true},
      {R"({"updater": {"pubkey": "", "requireSignedVersion": true, "windows": {"installMode": "quiet"}}})", true},
      {R"({"updater": {"pubkey": "k"}})", true},
      {R"({"updater": {"pubkey": "k", "windows": {"installMode": "basicUi"}}})", true},
      {R"({"updater": {"pubkey": "k", "windows": {"installMode": "passive"}}})", true},
      {R"({"updater": {"pubkey": "k", "windows": {}}})", true},
      {R"({"updater": []})", false},
      {R"({"updater": {}})", false},
      {R"({"updater": {"pubkey": 5}})", false},
      {R"({"updater": {"pubkey": "k", "requireSignedVersion": "yes"}})", false},
      {R"({"updater": {"pubkey": "k", "windows": {"installMode": "silent"}}})", false},
      {R"({"updater": {"pubkey": "k", "windows": {"installMode": 1}}})", false},
      {R"({"updater": {"pubkey": "k", "windows": "quiet"}})", false},
  };
  for (const auto& c : cases) {
    auto config = basic_config();
    config.plugin_settings = nlohmann::json::parse(c.settings);
    AppBuilder builder;
    builder.backend(make_headless_backend().first).updater();
    auto app = builder.build(config);
    EXPECT_EQ(app.has_value(), c.builds) << c.settings;
  }
  // Without the facility the section is not looked at.
  auto config = basic_config();
  // This section would fail the check above, yet the build succeeds because updater() was not
  // requested.
  config.plugin_settings = nlohmann::json::parse(R"({"updater": 1})");
  AppBuilder builder;
  builder.backend(make_headless_backend().first);
  EXPECT_TRUE(builder.build(config));
}

// An injected start failure makes build return an error whose text is the driver's message,
// unchanged.
TEST(BackendFailure, StartFailureFailsBuild) {
  auto [backend, driver] = make_headless_backend();
  driver.fail("start", "engine missing");
  AppBuilder builder;
  builder.backend(std::move(backend));
  auto app = builder.build(basic_config());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().display(), "engine missing");
}

TEST(LocalDataDir, IdentifierUnderLocalAppData) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
#ifdef _WIN32
  // Windows: the system's own folder, as the OS layer reads it.
  const auto local = os::known_folder_path(os::KnownFolder::local_app_data);
  ASSERT_TRUE(local.has_value()) << local.error();
  auto dir = running.app().local_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, *os::host_path_of(*local) / "org.deskview.test");
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The old value is saved so it can be restored, or the variable unset, right after the one call
  // that reads it, leaving the environment unchanged for later tests.
  const std::string saved = xdg ? xdg : "";
  setenv("XDG_DATA_HOME", "/tmp/deskview-data-test", 1);
  auto dir = running.app().local_data_dir();
  if (xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::path("/tmp/deskview-data-test/org.deskview.test"));
#endif
}

TEST(TrayAndMenus, RecordsHandlersAndIds) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  App& app = running.app();
  std::vector<std::string> seen;
  auto item = make_menu_item(app, "open", "Open", true);
  ASSERT_TRUE(item);
  // The second item is created disabled; the recorded menu is checked for this further down.
  auto menu = make_menu(app, {*item, *make_menu_item(app, "quit", "Quit", false)});
  ASSERT_TRUE(menu);
  // A 2 x 2 image at four bytes per pixel needs 2 * 2 * 4 = 16 bytes.
  Image icon{std::vector<std::uint8_t>(16, 255), 2, 2};
  auto tray = TrayIconBuilder("tray-1")
                  .icon(icon)
                  .tooltip("Tip")
                  .menu(*menu)
                  .menu_on_left_click(false)
                  .on_icon_event([&](App& a, const TrayIconEvent& e) {
                    EXPECT_TRUE(a.is_main_thread());
                    // The expected list below shows that a right click is recorded as button 1.
                    seen.push_back("icon:" + e.id + ":" + std::to_string(static_cast<int>(e.button)));
                  })
                  .on_menu_event([&](App&, const MenuEvent& e) { seen.push_back("menu:" + e.id); })
                  .build(app);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id(), "tray-1");
  // A second icon with an id already in use is refused.
  EXPECT_FALSE(TrayIconBuilder("tray-1").build(app));  // one icon per id
  ASSERT_TRUE(app.tray_by_id("tray-1"));
  EXPECT_FALSE(app.tray_by_id("tray-2"));

  auto recorded = running.driver().tray("tray-1");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->settings.tooltip, "Tip");
  EXPECT_FALSE(recorded->settings.menu_on_left_click);
  ASSERT_TRUE(recorded->settings.menu);
  ASSERT_EQ(recorded->settings.menu->items.size(), 2u);
  EXPECT_EQ(recorded->settings.menu->items[1].id, "quit");
  EXPECT_FALSE(recorded->settings.menu->items[1].enabled);
  EXPECT_EQ(running.driver().menus().size(), 1u);

  TrayIconEvent event;
  event.id = "tray-1";
  event.button = TrayIconEvent::Button::right;
  // Events are sent from the test thread, while the handlers run on the main thread; the one for
  // the unknown id "nobody" reaches no handler.
  running.driver().tray_event(event);
  running.driver().menu_event("tray-1", "quit");
  event.id = "nobody";
  running.driver().tray_event(event);
  // Waiting on an empty main-thread call lets every event queued before it be handled before
  // `seen` is read.
  running.on_main([] {});
  EXPECT_EQ(seen, (std::vector<std::string>{"icon:tray-1:1", "menu:quit"}));

  // From here on, every create_menu fails with this text, which make_menu passes on as its error.
  running.driver().fail("create_menu", "menu refused");
  auto refused = make_menu(app, {*item});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "menu refused");
}

// Without builder.notifications(), show fails and nothing reaches the backend; with it, a backend
// failure comes back as the error and is not recorded.
TEST(Notifications, ThroughTheBackendOnlyWithTheFacility) {
  {
    AppBuilder builder;
    RunningApp running(builder, basic_config());
    auto shown = Notification(running.app()).title("T").body("B").show();
    EXPECT_FALSE(shown);
    EXPECT_TRUE(running.driver().notifications().empty());
  }
  AppBuilder builder;
  builder.notifications();
  RunningApp running(builder, basic_config());
  EXPECT_TRUE(Notification(running.app()).title("Title").body("Body").show());
  running.driver().fail("show_notification", "toast refused");
  auto failed = Notification(running.app()).title("x").body("y").show();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "toast refused");
  EXPECT_EQ(running.driver().notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Title", "Body"}}));
}

#ifdef HAVE_TEST_ASSETS
// Finds "Name: " and returns the text up to the next CRLF, or "<absent>" when there is no match;
// for "Content-Type: text/html\r\n" the key has 14 characters, the CRLF is at 23, and substr(14,
// 9) gives "text/html". With no CRLF, the count is so large that substr runs to the end of the
// string.
std::string header_value(const std::string& headers, const std::string& name) {
  const std::string key = name + ": ";
  auto at = headers.find(key);
  if (at == std::string::npos) return "<absent>";
  auto end = headers.find("\r\n", at);
  return headers.substr(at + key.size(), end - at - key.size());
}

// The root, a query and fragment, and an unknown path all answer with the index page on both the
// https and the custom-scheme form; HTML gets the configured CSP with a script hash added, and
// other types get no CSP.
TEST(LocalOrigin, ServesTheAssetTableInBothForms) {
  auto config = basic_config();
  config.assets = &deskview_test_assets_csp();
  config.content_security_policy = "default-src 'self'; script-src 'self'";
  AppBuilder builder;
  builder.setup([](App& app) -> Result<void> {
    auto w = WindowBuilder(app, "main", "index.html").use_https_scheme(true).build();
    if (!w) return std::unexpected(w.error());
    return {};
  });
  RunningApp running(builder, config);
  auto& driver = running.driver();

  for (const char* url : {"https://deskview.localhost/", "deskview://localhost/index.html",
                          "https://deskview.localhost/index.html?x=1#f", "https://deskview.localhost/nowhere"}) {
    SCOPED_TRACE(url);
    // The request is answered on the main loop; get() blocks until the driver has the answer.
    auto answer = driver.request("main", "GET", url).get();
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.response.status, 200);
    EXPECT_EQ(header_value(answer.response.headers, "Content-Type"), "text/html");
    EXPECT_EQ(header_value(answer.response.headers, "Access-Control-Allow-Origin"), "*");
    const auto csp = header_value(answer.response.headers, "Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;  // the script's hash was added
    const std::string body(answer.response.body.begin(), answer.response.body.end());
    EXPECT_NE(body.find("fixture page"), std::string::npos);
  }
  auto script = driver.request("main", "GET", "https://deskview.localhost/app.js").get();
  ASSERT_TRUE(script.answered);
  EXPECT_EQ(script.response.status, 200);
  EXPECT_EQ(header_value(script.response.headers, "Content-Type"), "text/javascript");
  EXPECT_EQ(header_value(script.response.headers, "Content-Security-Policy"), "<absent>");

  // Not the local origin: left to the network.
  for (const char* url : {"https://example.com/", "http://deskview.localhost/", "https://deskview.localhost:8443/",
                          "deskview://other/index.html"})
    EXPECT_FALSE(driver.request("main", "GET", url).get().answered) << url;
}

// With an asset table that has no index.html, the window opens on note.txt, and a path that is
// missing answers 500 with an empty body instead of falling back.
TEST(LocalOrigin, NotFoundIs500) {
  auto config = basic_config();
  config.assets = &deskview_test_assets_noindex();
  AppBuilder builder;
  builder.setup([](App& app) -> Result<void> {
    if (auto w = WindowBuilder(app, "main", "note.txt").build(); !w) return std::unexpected(w.error());
    return {};
  });
  RunningApp running(builder, config);
  auto found = running.driver().request("main", "GET", "deskview://localhost/note.txt").get();
  ASSERT_TRUE(found.answered);
  EXPECT_EQ(found.response.status, 200);
  EXPECT_EQ(header_value(found.response.headers, "Content-Security-Policy"), "<absent>");
  auto missing = running.driver().request("main", "GET", "deskview://localhost/missing.html").get();
  ASSERT_TRUE(missing.answered);
  EXPECT_EQ(missing.response.status, 500);
  EXPECT_TRUE(missing.response.body.empty());
}
#endif

}  // namespace
}  // namespace deskview
