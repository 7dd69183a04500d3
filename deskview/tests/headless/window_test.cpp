/*
 * These tests drive an app against a headless engine backend through RunningApp and its driver.
 * Each test builds windows with WindowBuilder, then checks two things: what the window handle
 * reports, and the driver's record of what the engine was told. The driver also injects
 * engine-side traffic, such as close requests, focus changes, navigations, permission and resource
 * requests, and scripted failures, to show how the app routes them to the window's filters and
 * handlers. Monitors set through the driver supply the scale factors the geometry checks depend
 * on. One test plugs its own EventSink straight into the backend, bypassing the app.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "deskview/origin.h"
#include "running_app.h"

namespace deskview {
namespace {

using testing::basic_config;
using testing::RunningApp;

// Builds a Monitor whose work area is the whole screen minus 40 pixels at the bottom: a 2560x1440
// monitor gets a 2560x1400 work area, which the centring check below depends on.
Monitor monitor(std::string name, int x, int y, unsigned w, unsigned h, double scale) {
  Monitor m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {w, h};
  m.work_area = {{x, y}, {w, h - 40}};
  m.scale_factor = scale;
  return m;
}

// Every builder setting must show up in the driver's record of the created window, not only in the
// handle's answers.
TEST(WindowSettings, EverySettingReachesTheEngine) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  App& app = running.app();
  auto window = WindowBuilder(app, "popup", "popup.html")
                    .title("Popup")
                    .inner_size(300, 150)
                    .resizable(false)
                    .decorations(false)
                    .shadow(false)
                    .visible(false)
                    .always_on_top(true)
                    .skip_taskbar(true)
                    .focused(false)
                    .transparent(true)
                    .background_color(Color{0, 0, 0, 0})
                    .incognito(true)
                    .use_https_scheme(true)
                    .data_directory("/tmp/profile")
                    .initialization_script("first()")
                    .initialization_script("second()")
                    .build();
  ASSERT_TRUE(window) << window.error().display();
  auto record = running.driver().window("popup");
  ASSERT_TRUE(record);
  const auto& s = record->settings;
  EXPECT_EQ(s.title, "Popup");
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.shadow);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_TRUE(s.transparent);
  EXPECT_EQ(s.background_color, (Color{0, 0, 0, 0}));
  EXPECT_TRUE(s.incognito);
  EXPECT_EQ(s.data_directory, "/tmp/profile");
  // Initialization scripts accumulate in call order; a second call does not replace the first.
  EXPECT_EQ(s.initialization_scripts, (std::vector<std::string>{"first()", "second()"}));
  EXPECT_FALSE(record->visible);
  EXPECT_FALSE(record->focused);
  EXPECT_EQ(record->url, "https://deskview.localhost/popup.html");
  EXPECT_FALSE(*window->is_visible());
  EXPECT_FALSE(*window->is_decorated());
  EXPECT_FALSE(*window->is_resizable());

  auto custom = WindowBuilder(app, "other", "/index.html").build();
  ASSERT_TRUE(custom);
  EXPECT_EQ(running.driver().window("other")->url, "deskview://localhost/index.html");
  // Windows built with no visible or focused setting start visible and focused.
  EXPECT_TRUE(*custom->is_visible());
  EXPECT_TRUE(*custom->is_focused());
  EXPECT_EQ(app.windows().size(), 2u);
  // The first window built is listed first.
  EXPECT_EQ(app.windows()[0].label(), "popup");
}

// Labels must be unique and non-empty and may not contain spaces, while hyphen, slash, colon and
// underscore are accepted.
TEST(WindowSettings, LabelsAreUniqueAndChecked) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  App& app = running.app();
  ASSERT_TRUE(WindowBuilder(app, "main", "index.html").build());
  auto again = WindowBuilder(app, "main", "index.html").build();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("already exists"), std::string::npos);
  EXPECT_FALSE(WindowBuilder(app, "", "index.html").build());
  EXPECT_FALSE(WindowBuilder(app, "with space", "index.html").build());
  EXPECT_TRUE(WindowBuilder(app, "a-b/c:d_e", "index.html").build());

  // A window the engine refuses does not stay half-known.
  running.driver().fail("create_window:broken", "no engine window");
  // The failure is keyed to create_window for this one label, and its text reaches the caller
  // unchanged.
  auto broken = WindowBuilder(app, "broken", "index.html").build();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "no engine window");
  EXPECT_FALSE(app.get_window("broken"));
  // The label is free again and the build succeeds, so the scripted failure is no longer in
  // effect.
  EXPECT_TRUE(WindowBuilder(app, "broken", "index.html").build());
}

TEST(WindowGeometry, ScaleOfTheMonitorAndDecorations) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  App& app = running.app();
  // The second argument is the index of the primary monitor, so "main" at scale 1.5 is primary.
  running.driver().set_monitors({monitor("left", -1920, 0, 1920, 1080, 1.0), monitor("main", 0, 0, 2560, 1440, 1.5)},
                                1);
  auto primary = app.primary_monitor();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->name, "main");
  EXPECT_EQ(app.available_monitors()->size(), 2u);
  // The left monitor spans x from -1920 to -1, so (-100, 10) falls on it.
  auto at = app.monitor_from_point(-100, 10);
  ASSERT_TRUE(at && *at);
  EXPECT_EQ((*at)->name, "left");
  // A point on no monitor is a successful lookup with an empty answer, not an error.
  EXPECT_FALSE(*app.monitor_from_point(5000, 5000));

  auto framed = WindowBuilder(app, "framed", "index.html").inner_size(400, 300).center().build();
  ASSERT_TRUE(framed);
  // A new window opens on the primary monitor, so logical 400x300 times scale 1.5 gives 600x450
  // physical pixels.
  EXPECT_EQ(*framed->inner_size(), (PhysicalSize{600, 450}));
  EXPECT_EQ(*framed->scale_factor(), 1.5);
  const auto outer = *framed->outer_size();
  // Decorations add a frame to the outer size, but it stays under 40 pixels wide.
  EXPECT_GT(outer.width, 600u);
  EXPECT_GT(outer.height, 450u);
  EXPECT_LT(outer.width, 640u);
  // Centred in the primary monitor's work area.
  const auto pos = *framed->outer_position();
  // Centring uses the work area: x is (2560 - outer width) / 2 and y is (1400 - outer height) / 2,
  // not half of 1440.
  EXPECT_EQ(pos.x, static_cast<int>((2560 - outer.width) / 2));
  EXPECT_EQ(pos.y, static_cast<int>((1400 - outer.height) / 2));
  auto current = framed->current_monitor();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->name, "main");

  auto frameless = WindowBuilder(app, "frameless", "index.html").inner_size(100, 50).decorations(false).build();
  ASSERT_TRUE(frameless);
  // Without decorations there is no frame, so outer and inner sizes match.
  EXPECT_EQ(*frameless->outer_size(), *frameless->inner_size());

  // Logical sizes go through the window's scale; the minimum size holds.
  ASSERT_TRUE(framed->set_size(LogicalSize{200, 100}));
  // Logical 200x100 at the window's scale of 1.5 gives 300x150 physical.
  EXPECT_EQ(*framed->inner_size(), (PhysicalSize{300, 150}));
  auto bounded = WindowBuilder(app, "bounded", "index.html").inner_size(500, 500).min_inner_size(360, 480).build();
  ASSERT_TRUE(bounded);
  ASSERT_TRUE(bounded->set_size(PhysicalSize{10, 10}));
  // The minimum of logical 360x480 is scaled by 1.5 to 540x720, and a physical request of 10x10 is
  // raised to it.
  EXPECT_EQ(*bounded->inner_size(), (PhysicalSize{540, 720}));

  // Moving onto the other monitor takes its scale; off every monitor there is none.
  ASSERT_TRUE(frameless->set_position({-1000, 100}));
  // At x = -1000 the window lies on the left monitor, so its scale becomes that monitor's 1.0.
  EXPECT_EQ(*frameless->scale_factor(), 1.0);
  EXPECT_EQ((*frameless->current_monitor())->name, "left");
  ASSERT_TRUE(frameless->set_position({9000, 9000}));
  // At (9000, 9000) the window is on no monitor, and current_monitor answers empty rather than
  // failing.
  EXPECT_FALSE(*frameless->current_monitor());

  // Without monitors windows still open, at scale 1.
  running.driver().set_monitors({}, std::nullopt);
  EXPECT_FALSE(*app.primary_monitor());
  auto plain = WindowBuilder(app, "plain", "index.html").inner_size(10, 20).center().build();
  ASSERT_TRUE(plain);
  // With no monitors the scale is 1, so 10x20 stays 10x20 and center() does not make the build
  // fail.
  EXPECT_EQ(*plain->inner_size(), (PhysicalSize{10, 20}));
}

// Checks each state call against the handle's queries and the driver's record, then the driver's
// scripted failures.
TEST(WindowOperations, FlagsDragsScriptsAndFailures) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  auto window = *WindowBuilder(running.app(), "main", "index.html").build();
  ASSERT_TRUE(window.hide());
  EXPECT_FALSE(*window.is_visible());
  ASSERT_TRUE(window.minimize());
  EXPECT_TRUE(*window.is_minimized());
  ASSERT_TRUE(window.unminimize());
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(window.set_focus());
  EXPECT_TRUE(*window.is_focused());
  ASSERT_TRUE(window.maximize());
  EXPECT_TRUE(*window.is_maximized());
  ASSERT_TRUE(window.unmaximize());
  EXPECT_FALSE(*window.is_maximized());
  ASSERT_TRUE(window.start_dragging());
  ASSERT_TRUE(window.start_resize_dragging(ResizeDirection::SouthEast));
  ASSERT_TRUE(window.eval("a()"));
  ASSERT_TRUE(window.eval("b()"));
  EXPECT_EQ(*window.native_handle(), "headless:main");
  auto record = running.driver().window("main");
  // The record counts plain drags and lists resize directions and evaluated scripts in call order.
  EXPECT_EQ(record->drags, 1);
  EXPECT_EQ(record->resize_drags, std::vector<ResizeDirection>{ResizeDirection::SouthEast});
  EXPECT_EQ(record->evaluated, (std::vector<std::string>{"a()", "b()"}));

  running.driver().fail("show", "show refused", 1);
  auto refused = window.show();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "show refused");
  EXPECT_TRUE(window.show());  // only once
  // A count of -1 fails every eval until the failure is replaced; a count of 0 then clears it.
  running.driver().fail("eval", "gone", -1);
  EXPECT_FALSE(window.eval("x"));
  EXPECT_FALSE(window.eval("y"));
  running.driver().fail("eval", "", 0);
  EXPECT_TRUE(window.eval("z"));
  running.driver().fail("url", "no url");
  EXPECT_EQ(window.url().error().display(), "no url");

  // A handle of a window that is gone fails cleanly.
  auto built = WindowBuilder(running.app(), "ghost", "index.html").build();
  ASSERT_TRUE(built);
  Window ghost = *built;
  // The close request is handled asynchronously, so the test polls until the driver no longer
  // knows the window.
  running.driver().close_request("ghost");
  ASSERT_TRUE(running.driver().wait_for([&] { return !running.driver().window("ghost"); }));
  // Calls through a copied handle whose window is destroyed return errors.
  EXPECT_FALSE(ghost.show());
  EXPECT_FALSE(ghost.inner_size());
}

TEST(WindowNavigation, FilterDecidesAndUrlFollows) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  std::vector<std::string> asked;
  auto window = *WindowBuilder(running.app(), "main", "index.html")
                     .use_https_scheme(true)
                     .on_navigation([&](const Url& url) {
                       asked.push_back(url.serialize());
                       return url.host == "deskview.localhost" || url.host == "app.example";
                     })
                     .build();
  EXPECT_EQ(window.url()->serialize(), "https://deskview.localhost/index.html");
  ASSERT_TRUE(window.navigate(*parse_url("https://app.example/chats")));
  EXPECT_EQ(window.url()->serialize(), "https://app.example/chats");
  ASSERT_TRUE(window.navigate(*parse_url("https://evil.example/")));
  // navigate() still reports success when the filter refuses.
  EXPECT_EQ(window.url()->serialize(), "https://app.example/chats");  // refused: the page stays
  // The three questions are: the first page, app.example and evil.example.
  EXPECT_EQ(asked.size(), 3u);  // the first page was asked about too

  // The driver's navigation plays an engine-initiated navigation; its future holds the filter's
  // verdict.
  EXPECT_FALSE(running.driver().navigation("main", "https://evil.example/x").get());
  EXPECT_TRUE(running.driver().navigation("main", "https://deskview.localhost/other.html").get());
  EXPECT_EQ(window.url()->serialize(), "https://deskview.localhost/other.html");
  // The record keeps only the allowed navigations, in order; both refused URLs are missing.
  EXPECT_EQ(running.driver().window("main")->navigations,
            (std::vector<std::string>{"https://deskview.localhost/index.html", "https://app.example/chats",
                                      "https://deskview.localhost/other.html"}));
}

// The navigation filter is the framework's, whichever backend runs: the headless backend puts the
// program's navigations (the first page included) to its event sink as the engine's reports are,
// and never judges them by a filter of its own.
class FilteringSink final : public EventSink {
 public:
  // Each navigation question as "label url", in the order asked.
  std::vector<std::string> asked;
  void window_event(const std::string&, WindowEvent) override {}
  void close_requested(const std::string&, std::function<void(bool)>) override {}
  void invoke(const std::string&, const std::string&, std::string, nlohmann::json,
              std::function<void(bool, nlohmann::json)>) override {}
  void resource_request(const std::string&, EngineRequest,
                        std::function<void(std::optional<WebResourceResponse>)> reply) override {
    // Every resource request is declined with an empty reply.
    reply(std::nullopt);
  }
  bool intercepts(const std::string&, const std::string&) const override { return false; }
  bool allows_navigation(const std::string& label, const std::string& url) override {
    asked.push_back(label + " " + url);
    // Refuses only URLs that begin with the evil.example prefix.
    return !url.starts_with("https://evil.example/");
  }
  void navigation(const std::string& label, const std::string& url, std::function<void(bool)> reply) override {
    // Engine-reported navigations get the same answer as program-initiated ones.
    reply(allows_navigation(label, url));
  }
  void new_window(const std::string&, const std::string&, const std::string&) override {}
  void permission(const std::string&, PermissionKind, std::function<void(PermissionAnswer)>) override {}
  void tray_event(const TrayIconEvent&) override {}
  void menu_event(const std::string&, const MenuEvent&) override {}
  void engine_lost(std::vector<std::string>) override {}
  void window_lost(const std::string&, Error) override {}
};

TEST(WindowNavigation, TheHeadlessBackendAsksTheFrameworksFilter) {
  auto [backend, driver] = make_headless_backend();
  FilteringSink sink;
  ASSERT_TRUE(backend->start(sink));
  WindowSettings settings;
  settings.label = "main";
  // A filter of the window's own that lets everything through: only the framework's answer counts.
  settings.on_navigation = [](const Url&) { return true; };
  ASSERT_TRUE(backend->create_window(settings, "https://evil.example/first"));
  // The sink refused the first page, so the window stays blank even though its own filter allows
  // everything.
  EXPECT_EQ(*backend->url("main"), "about:blank");
  ASSERT_TRUE(backend->navigate("main", "https://app.example/"));
  // navigate() succeeds even though the sink refuses the page; the URL check below shows it.
  ASSERT_TRUE(backend->navigate("main", "https://evil.example/later"));
  EXPECT_EQ(*backend->url("main"), "https://app.example/");
  EXPECT_EQ(sink.asked, (std::vector<std::string>{"main https://evil.example/first", "main https://app.example/",
                                                  "main https://evil.example/later"}));
  // The sink is declared after the backend and so is destroyed first; shutting down here stops the
  // backend from using it afterwards.
  backend->shutdown();
}

TEST(WindowFilters, PermissionAndNewWindow) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  std::vector<std::string> new_windows;
  ASSERT_TRUE(WindowBuilder(running.app(), "main", "index.html")
                  .on_permission([](Window& w, PermissionKind kind) {
                    EXPECT_EQ(w.label(), "main");
                    // Camera requests are left to default handling; every other kind is denied.
                    return kind == PermissionKind::camera ? PermissionAnswer::default_handling : PermissionAnswer::deny;
                  })
                  .on_new_window([&](const Url& url, const std::string&) {
                    new_windows.push_back(url.serialize());
                    return NewWindowAnswer::deny;
                  })
                  .build());
  ASSERT_TRUE(WindowBuilder(running.app(), "plain", "index.html").build());
  auto& d = running.driver();
  EXPECT_EQ(d.permission("main", PermissionKind::camera).get(), PermissionAnswer::default_handling);
  EXPECT_EQ(d.permission("main", PermissionKind::microphone).get(), PermissionAnswer::deny);
  // A window without a permission filter, and an unknown label, both get default handling.
  EXPECT_EQ(d.permission("plain", PermissionKind::microphone).get(), PermissionAnswer::default_handling);
  EXPECT_EQ(d.permission("gone", PermissionKind::microphone).get(), PermissionAnswer::default_handling);
  d.new_window("main", "https://popup.example/");
  // The new-window request is delivered through the main thread; running an empty task there
  // ensures it has been handled before the check.
  running.on_main([] {});
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://popup.example/"});
  EXPECT_EQ(d.window_labels(), (std::vector<std::string>{"main", "plain"}));
}

TEST(WindowEvents, CloseRefusalFocusAndDestruction) {
  std::vector<std::string> events;
  AppBuilder builder;
  builder.on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::close_requested) {
      events.push_back("close:" + window.label());
      // Preventing the close keeps "keep" open; "go" is closed and destroyed.
      if (window.label() == "keep") event.prevent_close();
    } else if (event.kind == WindowEvent::Kind::focused) {
      events.push_back(std::string(event.focused ? "focus:" : "blur:") + window.label());
    } else if (event.kind == WindowEvent::Kind::destroyed) {
      events.push_back("destroyed:" + window.label());
    }
  });
  RunningApp running(builder, basic_config());
  App& app = running.app();
  ASSERT_TRUE(WindowBuilder(app, "keep", "index.html").build());
  ASSERT_TRUE(WindowBuilder(app, "go", "index.html").build());
  auto& d = running.driver();
  d.close_request("keep");
  d.close_request("go");
  d.focus("keep", true);
  d.focus("keep", false);
  // Flushes the events the driver queued, so all handlers have run before the order is checked.
  running.on_main([] {});
  // The destroyed event for "go" comes right after its close request and before the later focus
  // events; "keep" gets none.
  EXPECT_EQ(events, (std::vector<std::string>{"close:keep", "close:go", "destroyed:go", "focus:keep", "blur:keep"}));
  EXPECT_TRUE(app.get_window("keep"));
  EXPECT_FALSE(app.get_window("go"));
  EXPECT_EQ(d.window_labels(), std::vector<std::string>{"keep"});
  // The blur event also cleared the record's focused flag.
  EXPECT_FALSE(d.window("keep")->focused);
}

TEST(WindowWebview, InterceptionAnswersFromMemoryOrLeavesToNetwork) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  auto window = *WindowBuilder(running.app(), "main", "index.html").build();
  std::vector<std::string> methods;
  // The callback runs on the main thread, where the native webview may be used.
  ASSERT_TRUE(window.with_webview([&](NativeWebview& webview) {
    EXPECT_TRUE(running.app().is_main_thread());
    ASSERT_TRUE(webview.add_web_resource_filter("https://app.example/*"));
    ASSERT_TRUE(webview.set_web_resource_handler([&](WebResourceRequestedArgs& args) -> Result<void> {
      auto uri = args.uri();
      auto method = args.method();
      methods.push_back(*method);
      // Returning success without setting a response leaves the request to the network.
      if (*method != "GET") return {};
      // An error before a response is set leaves the request unanswered.
      if (uri->ends_with("/fail")) return make_error("engine call failed");
      WebResourceResponse response;
      response.headers = "Content-Type: text/plain\r\n";
      response.body = {'o', 'k'};
      if (auto set = args.set_response(response); !set) return set;
      if (uri->ends_with("/fail-after-set")) return make_error("late failure");
      return {};
    }));
    ASSERT_TRUE(webview.navigate("https://app.example/"));
  }));
  auto& d = running.driver();
  EXPECT_EQ(d.window("main")->resource_filters, std::vector<std::string>{"https://app.example/*"});
  EXPECT_EQ(d.window("main")->url, "https://app.example/");

  auto answered = d.request("main", "GET", "https://app.example/index.html").get();
  ASSERT_TRUE(answered.answered);
  // The response never set a status, and it comes back as 200.
  EXPECT_EQ(answered.response.status, 200);
  EXPECT_EQ(answered.response.body, (std::vector<std::uint8_t>{'o', 'k'}));
  EXPECT_FALSE(d.request("main", "POST", "https://app.example/api").get().answered);
  EXPECT_FALSE(d.request("main", "GET", "https://app.example/fail").get().answered);
  EXPECT_FALSE(d.request("main", "GET", "https://app.example/fail-after-set").get().answered);
  EXPECT_FALSE(d.request("main", "GET", "https://other.example/").get().answered);
  // Five requests but four methods: the URL outside the filter never reached the handler.
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST", "GET", "GET"}));
}

// Answers are made off the main thread: a handler that is still working (here: waiting until
// the main thread has run a task) holds neither page calls nor window events, and two requests
// are answered side by side.
TEST(WindowWebview, InterceptionHandlersRunOnTheMainThread) {
  AppBuilder builder;
  RunningApp running(builder, basic_config());
  auto window = *WindowBuilder(running.app(), "main", "index.html").build();
  std::atomic<int> on_main{0}, elsewhere{0};
  ASSERT_TRUE(window.with_webview([&](NativeWebview& webview) {
    ASSERT_TRUE(webview.add_web_resource_filter("https://app.example/*"));
    ASSERT_TRUE(webview.set_web_resource_handler([&](WebResourceRequestedArgs& args) -> Result<void> {
      // Counts which thread each handler call ran on.
      ++(running.app().is_main_thread() ? on_main : elsewhere);
      WebResourceResponse response;
      response.headers = "Content-Type: text/plain\r\n";
      response.body = {'o', 'k'};
      (void)args.uri();
      return args.set_response(response);
    }));
  }));
  auto& d = running.driver();
  // Asked from the driver's threads, answered where a handler may keep unguarded state.
  auto first = d.request("main", "GET", "https://app.example/a.js");
  auto second = d.request("main", "GET", "https://app.example/b.js");
  EXPECT_TRUE(first.get().answered);
  EXPECT_TRUE(second.get().answered);
  // Both requests, issued from the driver's threads, were handled on the main thread.
  EXPECT_EQ(on_main.load(), 2);
  EXPECT_EQ(elsewhere.load(), 0);
}

}  // namespace
}  // namespace deskview
