// A real application over the real engine: the framework core answers the local origin from a
// packed asset table under its content security policy, checks page calls against its
// capability table and lets the program's window-event handler refuse a user's close.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "chromium_test_support.h"
#include "deskview/acl.h"
#include "deskview/app.h"
#include "deskview/testing/chromium_control.h"
#include "deskview_chromium_test_assets.h"

using namespace deskview;
using namespace chromium_test;
using json = nlohmann::json;

namespace {

// The policy the framework core sends with each local page; the test below expects the header to
// start with exactly this text and to carry a sha256 hash for the packed page's inline script.
constexpr const char* kPolicy = "default-src 'self'; script-src 'self'";

// Builds each test's configuration: the packed test assets under kPolicy, and a capability table
// that build_grants must accept, checked with EXPECT_TRUE so a failed build is reported while the
// test still runs.
EmbeddedConfig config() {
  EmbeddedConfig c;
  c.product_name = "ChromiumAppTest";
  c.version = "1.0.0";
  c.identifier = "org.deskview.chromium-test";
  c.assets = &deskview_chromium_test_assets();
  c.content_security_policy = kPolicy;
  auto& table = c.capabilities;
  table.manifests = framework_manifests(false, false);
  // The framework's manifests come first; the program's own manifest then gets two permissions,
  // each allowing one command.
  auto& own = table.manifests[kAppManifestName];
  own.permissions["allow-echo"] = {"allow-echo", std::nullopt, {"echo"}, {}};
  own.permissions["allow-unhandled"] = {"allow-unhandled", std::nullopt, {"unhandled"}, {}};
  // One capability grants the window labelled "main" both permissions, so "secret", in neither, is
  // refused by the invoke check, while "unhandled" passes the check but finds no handler.
  table.capabilities = {{"main", "", true, std::nullopt, {"main"}, {}, {"allow-echo", "allow-unhandled"}, std::nullopt}};
  EXPECT_TRUE(build_grants(table));
  return c;
}

class ChromiumAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
    AppBuilder builder;
    // Returning false leaves a command unhandled; the test expects such a call, once past the
    // capability check, to be rejected as not found.
    builder.invoke_handler([](InvokeRequest& request) {
      if (request.command != "echo") return false;
      request.responder.resolve(json{{"echo", request.args}, {"window", request.window.label()}});
      return true;
    });
    // Runs on the app's loop thread while the test thread reads the counters, hence the atomics;
    // the close is refused only while refuse_close_ holds, and it starts true.
    builder.on_window_event([this](Window&, WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::close_requested) {
        ++close_requests_;
        if (refuse_close_) event.prevent_close();
      } else if (event.kind == WindowEvent::Kind::destroyed) {
        ++destroyed_;
      }
    });
    builder.setup([](App& app) -> Result<void> {
      auto w = WindowBuilder(app, "main", "index.html").use_https_scheme(true).inner_size(640, 480).build();
      if (!w) return std::unexpected(w.error());
      return {};
    });
    // The control is kept apart from the backend, which the builder takes, so scripts can still be
    // evaluated in windows afterwards.
    auto [backend, control] = make_chromium_backend_with_control(
        engine_options(std::string("app-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    control_.emplace(control);
    builder.backend(std::move(backend));
    auto built = builder.build(config());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    app_.emplace(std::move(*built));
    // run_until_exit blocks, so the app runs on its own thread; SetUp then waits until app.js has
    // run and the page is complete, printing the URL reached if it never is.
    loop_ = std::thread([this] { app_->run_until_exit(); });
    ASSERT_TRUE(wait_until([&] { return eval("window.appRan === true && document.readyState === 'complete'") == json(true); }))
        << "the page never loaded: " << eval("location.href");
  }
  void TearDown() override {
    // app_ is empty when SetUp skipped or failed before the build; exit must come before the join,
    // because the loop thread returns only after exit.
    if (!app_) return;
    app_->exit(0);
    if (loop_.joinable()) loop_.join();
    app_.reset();
  }

  json eval(const std::string& expression) {
    auto r = control_->evaluate("main", expression);
    // A failed evaluation becomes a string starting "error: ", so it shows in an EXPECT_EQ message
    // instead of ending the test.
    return r ? *r : json("error: " + r.error().message);
  }
  bool has_main_window() {
    // The window lookup runs on the app's main thread through run_on_main.
    return app_->run_on_main([&] { return app_->get_window("main").has_value(); });
  }

  std::optional<ChromiumControl> control_;
  std::optional<App> app_;
  std::thread loop_;
  std::atomic<bool> refuse_close_{true};
  std::atomic<int> close_requests_{0}, destroyed_{0};
};

TEST_F(ChromiumAppTest, LocalPageIsServedWithThePolicy) {
  EXPECT_EQ(eval("location.href"), "https://deskview.localhost/index.html");
  EXPECT_EQ(eval("document.title"), "Framework page");
  // The packed page's own inline script carries its hash in the policy; one added later does not.
  EXPECT_EQ(eval("window.inlineRan === true"), true);
  EXPECT_EQ(eval("window.lateInlineRan === undefined"), true);
  json policy = eval("fetch('/').then(r => [r.status, r.headers.get('content-security-policy')])");
  ASSERT_TRUE(policy.is_array()) << policy;
  EXPECT_EQ(policy[0], 200);
  std::string header = policy[1].is_string() ? policy[1].get<std::string>() : "";
  EXPECT_TRUE(header.starts_with("default-src 'self'; script-src 'self'")) << header;
  EXPECT_NE(header.find("'sha256-"), std::string::npos) << header;
}

TEST_F(ChromiumAppTest, PageCallsGoThroughTheInvokeCheck) {
  // Turns resolution and rejection into {ok} and {err} objects, so both outcomes compare as JSON.
  const std::string settle = ".then(v => ({ok: v}), e => ({err: String(e)}))";
  EXPECT_EQ(eval("window.__DESKVIEW__.invoke('echo', {text: 'привет'})" + settle),
            json({{"ok", {{"echo", {{"text", "привет"}}}, {"window", "main"}}}}));
  EXPECT_EQ(eval("window.__DESKVIEW__.invoke('secret', {})" + settle),
            json({{"err", "Command secret not allowed by ACL"}}));
  EXPECT_EQ(eval("window.__DESKVIEW__.invoke('unhandled', {})" + settle),
            json({{"err", "Command unhandled not found"}}));
}

TEST_F(ChromiumAppTest, ProgramDecidesAUserClose) {
  WindowManager wm;
  if (!have_display() || !wm.available()) GTEST_SKIP() << "needs a display and a window manager";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  int pid = control_->browser_pid("main").value_or(0);
  std::string x;
  ASSERT_TRUE(wait_until([&] { return !(x = x_window(pid, "Framework page")).empty(); }));
  eval("window.kept = 'still here'; 0");

  ASSERT_TRUE(close_through_window_manager(x));
  ASSERT_TRUE(wait_until([&] { return close_requests_ == 1; })) << "the program never heard of the close";
  // Gives a wrongly honoured close time to take effect before the window, the page's state and the
  // destroyed count are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(has_main_window());
  EXPECT_EQ(eval("window.kept"), "still here");
  EXPECT_EQ(destroyed_, 0);

  // With refusal lifted, the second close destroys the window; as it was the browser's last, the
  // browser exits, and kill(pid, 0) fails once it is gone.
  refuse_close_ = false;
  ASSERT_TRUE(close_through_window_manager(x));
  ASSERT_TRUE(wait_until([&] { return destroyed_ == 1; }));
  EXPECT_EQ(close_requests_, 2);
  EXPECT_FALSE(has_main_window());
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }, 5000)) << "the browser outlived its last window";
}

}  // namespace
