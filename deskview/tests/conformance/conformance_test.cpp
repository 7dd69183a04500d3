// What both backends promise a program, as one table run through the same test code on each:
// navigations of the window (filtered, or cancelled before they start when they make no
// request), history steps (no close), new windows (refused before any request, the page gets
// null), page calls (every call answered once, malformed ones refused) and a user's close.
// For every refused case no request reaches a loopback server and no outside program starts.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "deskview/acl.h"
#include "deskview/app.h"
#include "deskview/origin.h"
#include "deskview/page_call.h"
#include "deskview/url.h"
#include "deskview_conformance_assets.h"
#include "driver.h"
#include "loopback_server.h"

using namespace deskview;
using namespace conformance;

namespace {

constexpr const char* kFirst = "https://deskview.localhost/index.html";
constexpr const char* kSecond = "https://deskview.localhost/second.html";

EmbeddedConfig config() {
  EmbeddedConfig c;
  c.product_name = "ConformanceTest";
  c.version = "1.0.0";
  c.identifier = "org.deskview.conformance-test";
  c.assets = &deskview_conformance_assets();
  auto& table = c.capabilities;
  table.manifests = framework_manifests(false, false);
  auto& own = table.manifests[kAppManifestName];
  own.permissions["allow-echo"] = {"allow-echo", std::nullopt, {"echo"}, {}};
  own.permissions["allow-hold"] = {"allow-hold", std::nullopt, {"hold"}, {}};
  table.capabilities = {{"main", "", true, std::nullopt, {"main"}, {}, {"allow-echo", "allow-hold"}, std::nullopt}};
  EXPECT_TRUE(build_grants(table));
  return c;
}

std::filesystem::path output_dir() { return std::filesystem::path(WEMLO_BINARY_DIR) / "test-output" / "conformance"; }

// Stand-ins for the programs an engine hands URLs to, first on the PATH: each start is logged.
std::filesystem::path install_outside_programs() {
  auto bin = output_dir() / "outside-programs";
  std::filesystem::create_directories(bin);
  auto log = output_dir() / "outside-programs.log";
  for (const char* name : {"xdg-open", "xdg-email", "xdg-mime", "xdg-settings", "gio", "kde-open", "exo-open"}) {
    auto path = bin / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log.string() << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  return bin;
}

std::string outside_program_log() {
  std::ifstream in(output_dir() / "outside-programs.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Conformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    driver_ = make_driver(GetParam());
    if (auto why = driver_->unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::remove(output_dir() / "outside-programs.log");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (install_outside_programs().string() + ":" + old_path_).c_str(), 1);

    AppBuilder builder;
    builder.invoke_handler([this](InvokeRequest& request) {
      if (request.command == "echo") {
        request.responder.resolve(request.args);
        return true;
      }
      if (request.command == "hold") {
        std::lock_guard lock(mutex_);
        held_.push_back(request.responder);
        return true;
      }
      return false;
    });
    builder.on_window_event([this](Window& window, WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::close_requested) {
        ++close_requests_;
        event.prevent_close();
        if (hide_on_close_ && window.hide()) hidden_ = true;
      } else if (event.kind == WindowEvent::Kind::destroyed) {
        ++destroyed_;
      } else if (event.kind == WindowEvent::Kind::focused && hidden_) {
        std::lock_guard lock(mutex_);
        focus_while_hidden_.push_back(event.focused);
      }
    });
    builder.on_window_lost([this](App&, const std::string& label, const Error& why) {
      std::lock_guard lock(mutex_);
      lost_.emplace_back(label, why.display());
    });
    builder.setup([this](App& app) -> Result<void> {
      auto w = WindowBuilder(app, "main", "index.html")
                   .use_https_scheme(true)
                   .inner_size(640, 480)
                   .on_navigation([this](const Url& url) {
                     const std::string href = url.serialize();
                     std::lock_guard lock(mutex_);
                     navigations_.push_back(href);
                     return (url.scheme == "https" && is_local_origin_url(url)) || href.starts_with(server_.url("/allowed"));
                   })
                   .on_new_window([this](const Url& url, const std::string&) {
                     std::lock_guard lock(mutex_);
                     new_windows_.push_back(url.serialize());
                     return NewWindowAnswer::deny;
                   })
                   .build();
      if (!w) return std::unexpected(w.error());
      return {};
    });
    builder.backend(driver_->make_backend(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                          install_outside_programs()));
    auto built = builder.build(config());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    app_.emplace(std::move(*built));
    exit_code_ = exited_.get_future();
    loop_ = std::thread([this] { exited_.set_value(app_->run_until_exit()); });
    ASSERT_TRUE(chromium_test::wait_until([&] { return driver_->page_url("main") == kFirst && driver_->page_loaded("main"); }))
        << "the first page never loaded: " << driver_->page_url("main");
  }
  void TearDown() override {
    if (app_) {
      app_->exit(0);
      if (loop_.joinable()) loop_.join();
      {
        std::lock_guard lock(mutex_);
        held_.clear();
      }
      app_.reset();
    }
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }

  bool asked(const std::string& url) {
    return chromium_test::wait_until([&] {
      std::lock_guard lock(mutex_);
      return std::find(navigations_.begin(), navigations_.end(), url) != navigations_.end();
    });
  }
  bool told_of_window(const std::string& url) {
    return chromium_test::wait_until([&] {
      std::lock_guard lock(mutex_);
      return std::find(new_windows_.begin(), new_windows_.end(), url) != new_windows_.end();
    });
  }
  bool shows(const std::string& url) {
    return chromium_test::wait_until([&] { return driver_->page_url("main") == url && driver_->page_loaded("main"); });
  }
  // Nothing of the engine's but the engine itself runs: no program it handed a URL to.
  void expect_no_outside_program() {
    EXPECT_EQ(outside_program_log(), "");
    for (int pid : driver_->engine_processes()) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
      EXPECT_TRUE(ec || exe.starts_with("/usr/lib/chromium/")) << "process " << pid << " runs " << exe;
    }
  }
  bool program_running() { return exit_code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

  std::unique_ptr<Driver> driver_;
  LoopbackServer server_;
  std::optional<App> app_;
  std::thread loop_;
  std::promise<int> exited_;
  std::future<int> exit_code_;
  std::string old_path_;
  std::mutex mutex_;
  std::vector<std::string> navigations_, new_windows_;
  std::vector<Responder> held_;
  std::atomic<int> close_requests_{0}, destroyed_{0};
  std::atomic<bool> hide_on_close_{false}, hidden_{false};
  std::vector<bool> focus_while_hidden_;
  std::vector<std::pair<std::string, std::string>> lost_;  // label, why
};

TEST_P(Conformance, NavigationsGoWhereTheFilterAllowsAndNowhereElse) {
  struct Case {
    const char* name;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"another page of the origin", kSecond, true},
      {"another site", "https://elsewhere.example/", false},
      {"a refused loopback page", server_.url("/refused"), false},
      {"the local host over plain http", "http://deskview.localhost/index.html", false},
      {"mail", "mailto:someone@example.com?subject=hi", false},
      {"an empty page", "about:blank", false},
      {"a blob of the origin", "blob:https://deskview.localhost/6f1d3c1e-4a8e-4a8e-9c1e-6f1d3c1e4a8e", false},
      {"a scheme of another program", "wemlo-test-scheme:open", false},
      {"an allowed loopback page", server_.url("/allowed"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = driver_->page_url("main");
    driver_->page_navigates("main", c.url);
    ASSERT_TRUE(asked(c.url)) << "the window's filter was never asked";
    if (c.allowed) {
      EXPECT_TRUE(shows(c.url)) << driver_->page_url("main");
    } else {
      EXPECT_EQ(driver_->page_url("main"), before);
      EXPECT_TRUE(driver_->page_loaded("main"));
    }
    EXPECT_EQ(close_requests_, 0);
  }
  expect_no_outside_program();
  // Only the allowed page was ever requested (and only from an engine that makes requests).
  for (const auto& path : server_.requests()) EXPECT_EQ(path, "/allowed");
  EXPECT_TRUE(program_running());
}

// A server's redirect is a navigation like the page's own: where the filter refuses it, the page
// stays and no program is handed the address.
TEST_P(Conformance, RedirectsGoWhereTheFilterAllowsAndNowhereElse) {
  struct Case {
    const char* name;
    std::string to;
    bool allowed;
  };
  const Case cases[] = {
      {"a file", "file:///etc/hostname", false},
      {"a data page", "data:text/html,<title>replaced</title>", false},
      {"an empty page", "about:blank", false},
      {"mail", "mailto:someone@example.com", false},
      {"a scheme of another program", "wemlo-test-scheme:open", false},
      {"another site", "https://elsewhere.example/", false},
      {"another page of the origin", kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = driver_->page_url("main");
    driver_->page_follows_redirect("main", server_.url("/allowed?redirect=" + percent_encoded(c.to)), c.to);
    ASSERT_TRUE(asked(c.to)) << "the window's filter was never asked about the redirect";
    if (c.allowed) {
      EXPECT_TRUE(shows(c.to)) << driver_->page_url("main");
    } else {
      EXPECT_EQ(driver_->page_url("main"), before);
      EXPECT_TRUE(driver_->page_loaded("main"));
    }
    EXPECT_EQ(close_requests_, 0);
  }
  expect_no_outside_program();
  EXPECT_TRUE(program_running());
}

// A frame the page makes may show what it likes, but an address another program would open
// (directly, or as a server's redirect) is no more handed over from a frame than from the top.
TEST_P(Conformance, FramesHandNoAddressToAnotherProgram) {
  if (!driver_->has_frames()) GTEST_SKIP() << "an engine without frames";
  const std::string mail = "mailto:someone@example.com", other = "wemlo-test-scheme:open";
  std::string page = server_.url("/allowed?");
  for (const auto& url : {mail, other, server_.url("/mail?redirect=" + percent_encoded(mail)),
                          server_.url("/other?redirect=" + percent_encoded(other))})
    page += "frame=" + percent_encoded(url) + "&";
  driver_->page_navigates("main", page);
  ASSERT_TRUE(shows(page));
  // The frames' requests reached the server, and the engine has had its time to act on what came back.
  ASSERT_TRUE(chromium_test::wait_until([&] { return server_.requests().size() >= 3; })) << "the frames never loaded: " << testing::PrintToString(server_.requests());
  EXPECT_FALSE(chromium_test::wait_until([&] { return !outside_program_log().empty(); }, 3000)) << outside_program_log();
  expect_no_outside_program();
  EXPECT_EQ(driver_->page_url("main"), page);
  EXPECT_EQ(close_requests_, 0);
  EXPECT_TRUE(program_running());
}

TEST_P(Conformance, HistoryStepsInsideTheOriginGoOnAndAreNoClose) {
  driver_->page_navigates("main", kSecond);
  ASSERT_TRUE(shows(kSecond));
  driver_->page_goes_back("main");
  EXPECT_TRUE(shows(kFirst)) << driver_->page_url("main");
  driver_->page_navigates("main", kSecond);
  ASSERT_TRUE(shows(kSecond));
  if (driver_->user_goes_back("main")) {
    EXPECT_TRUE(shows(kFirst)) << driver_->page_url("main");
  }
  // At the first page there is nothing to go back to: least of all the engine's empty start page.
  driver_->page_navigates("main", kSecond);
  ASSERT_TRUE(shows(kSecond));
  driver_->page_goes_back("main");
  ASSERT_TRUE(shows(kFirst));
  driver_->page_goes_back("main");
  EXPECT_TRUE(driver_->page_sends("main", R"({"id":1,"command":"echo","args":1})").answered);
  EXPECT_EQ(driver_->page_url("main"), kFirst);
  EXPECT_EQ(close_requests_, 0);
  EXPECT_EQ(destroyed_, 0);
}

TEST_P(Conformance, NewWindowsAreRefusedBeforeTheyRequestAnything) {
  const std::string popup = server_.url("/popup"), blank = "about:blank", link = server_.url("/link");
  EXPECT_EQ(driver_->page_opens_window("main", popup), nullptr);
  EXPECT_TRUE(told_of_window(popup));
  EXPECT_EQ(driver_->page_opens_window("main", blank), nullptr);
  EXPECT_TRUE(told_of_window(blank));
  EXPECT_EQ(driver_->page_opens_window("main", "mailto:someone@example.com"), nullptr);
  EXPECT_TRUE(told_of_window("mailto:someone@example.com"));
  ASSERT_TRUE(driver_->page_follows_new_window_link("main", link));
  EXPECT_TRUE(told_of_window(link));
  // The page is where it was, still answering, and nothing was fetched for any of the windows.
  EXPECT_TRUE(driver_->page_sends("main", R"({"id":1,"command":"echo","args":2})").answered);
  EXPECT_EQ(driver_->page_url("main"), kFirst);
  EXPECT_EQ(server_.requests(), std::vector<std::string>{});
  expect_no_outside_program();
}

TEST_P(Conformance, EveryCallIsAnsweredOnceAndMalformedOnesAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool answered, ok;
    json value;  // the result, or the start of the error text
  };
  auto deep = std::string(60000, '[') + std::string(60000, ']');
  const Case cases[] = {
      {"a well-formed call", R"({"id":1,"command":"echo","args":{"text":"привет 😀"}})", true, true, {{"text", "привет 😀"}}},
      {"a command that is no text", R"({"id":1,"command":42})", true, false, "invalid page call: the command name is not a string"},
      {"text cut inside an emoji", R"({"id":1,"command":"echo","args":{"title":"lone \ud83d","body":"b"}})", true, false,
       "invalid page call: the call is not valid JSON (text with a lone UTF-16 surrogate cannot be sent)"},
      {"a plain syntax error", R"({"id":1,"command":"echo","args":[1,,2]})", true, false,
       "invalid page call: the call is not valid JSON (syntax error at byte 36)"},
      {"arguments sixty thousand deep", R"({"id":1,"command":"echo","args":)" + deep + "}", true, false,
       "invalid page call: nested deeper than"},
      {"arguments over the size limit", R"({"id":1,"command":"echo","args":")" + std::string(kMaxPageCallBytes, 'x') + "\"}",
       true, false, "invalid page call: larger than"},
      {"a command no capability grants", R"({"id":1,"command":"secret","args":{}})", true, false, "Command secret not allowed by ACL"},
      {"a text that names no call", "[1,2,3]", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = driver_->page_sends("main", c.text);
    ASSERT_EQ(outcome.answered, c.answered) << outcome.value;
    if (!c.answered) continue;
    EXPECT_EQ(outcome.ok, c.ok) << outcome.value;
    if (c.ok)
      EXPECT_EQ(outcome.value, c.value);
    else
      EXPECT_TRUE(outcome.value.is_string() && outcome.value.get<std::string>().starts_with(c.value.get<std::string>()))
          << outcome.value;
    EXPECT_TRUE(program_running());
  }
}

// The peak of this process's resident memory since the last reset, in bytes.
std::size_t peak_memory(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A page's call far past the limit is refused as it is read: with the answer any oversized call
// gets, and (where the engine is another process) without this program ever holding it. (The
// engine's pipe stream is fed a quarter gigabyte in its own test; here the engine itself has to
// carry the text, which a loaded machine makes slow.)
TEST_P(Conformance, ACallFarPastTheLimitIsRefusedWithoutBeingHeld) {
  const bool engine_apart = !driver_->engine_processes().empty();
  const std::size_t before = peak_memory(true);
  auto outcome = driver_->page_sends_long("main", R"({"id":1,"command":"echo","args":")", "x", std::size_t{96} << 20, "\"}");
  const std::size_t peak = peak_memory(false);
  ASSERT_TRUE(outcome.answered);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "invalid page call: larger than 1048576 bytes");
  if (engine_apart) {
    EXPECT_LT(peak, before + (std::size_t{64} << 20)) << "the program held the call: peak " << peak << " bytes";
  }
  EXPECT_TRUE(driver_->page_sends("main", R"({"id":1,"command":"echo","args":5})").answered);
  EXPECT_TRUE(program_running());
}

TEST_P(Conformance, AUserCloseAsksTheProgram) {
  if (!driver_->user_closes("main")) GTEST_SKIP() << "no window manager to close the window with";
  ASSERT_TRUE(chromium_test::wait_until([&] { return close_requests_ == 1; })) << "the program never heard of the close";
  EXPECT_TRUE(driver_->page_sends("main", R"({"id":1,"command":"echo","args":3})").answered);
  EXPECT_EQ(driver_->page_url("main"), kFirst);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(close_requests_, 1);
}

// A page holds no gesture the user did not give: from its first moment on, what only a gesture
// allows (here, taking the whole screen) is not the page's to take. The engine still counts the
// page as used, so a close by the user is still asked of the program.
TEST_P(Conformance, APageGetsNoGestureTheUserDidNotGive) {
  const std::string page = "https://deskview.localhost/unprompted.html";
  driver_->page_navigates("main", page);
  ASSERT_TRUE(shows(page)) << driver_->page_url("main");
  const json got = driver_->page_unprompted("main");
  if (!got.is_null()) {
    EXPECT_EQ(got, (json{{"active", false}, {"fullScreen", false}, {"used", true}, {"done", true}}));
  }
  EXPECT_FALSE(driver_->window_fills_screen("main"));
  if (!driver_->user_closes("main")) return;
  ASSERT_TRUE(chromium_test::wait_until([&] { return close_requests_ == 1; })) << "the program never heard of the close";
  EXPECT_EQ(driver_->page_url("main"), page);
  EXPECT_EQ(destroyed_, 0);
}

TEST_P(Conformance, LosingTheEngineEndsTheProgramAndLeavesNoProcess) {
  auto processes = driver_->engine_processes();
  driver_->engine_dies();
  ASSERT_EQ(exit_code_.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the program stayed without its window";
  EXPECT_EQ(exit_code_.get(), kEngineLostExitCode);
  EXPECT_EQ(destroyed_, 1);
  loop_.join();
  app_.reset();
  // Every process of the engine is gone, none left behind as a zombie.
  for (int pid : processes)
    EXPECT_TRUE(chromium_test::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 5000))
        << "process " << pid << " outlived the engine";
}

TEST_P(Conformance, ACrashedPageComesBackWithItsScriptsAndStillAsksBeforeItCloses) {
  driver_->page_navigates("main", kSecond);
  ASSERT_TRUE(shows(kSecond));
  auto times_asked = [&] {
    std::lock_guard lock(mutex_);
    return std::count(navigations_.begin(), navigations_.end(), std::string(kSecond));
  };
  const auto asked_before = times_asked();
  driver_->page_crashes("main");
  // Loaded again where it was, through the window's filter like any load of a page.
  ASSERT_TRUE(chromium_test::wait_until([&] { return times_asked() > asked_before; })) << "the crashed page never came back";
  EXPECT_TRUE(shows(kSecond)) << driver_->page_url("main");
  // The framework's scripts run in the new document: its bridge answers.
  EXPECT_TRUE(driver_->page_sends("main", R"({"id":1,"command":"echo","args":4})").answered);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(close_requests_, 0);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(lost_, (std::vector<std::pair<std::string, std::string>>{}));
  }
  EXPECT_TRUE(program_running());
  // And a close by the user is asked of the program again, not done by the engine.
  if (driver_->user_closes("main")) {
    ASSERT_TRUE(chromium_test::wait_until([&] { return close_requests_ == 1; })) << "the program never heard of the close";
    EXPECT_TRUE(driver_->page_sends("main", R"({"id":1,"command":"echo","args":5})").answered);
    EXPECT_EQ(destroyed_, 0);
  }
}

TEST_P(Conformance, AWindowTheEngineDestroyedIsReportedToTheProgram) {
  driver_->engine_destroys_window("main");
  ASSERT_TRUE(chromium_test::wait_until([&] {
    std::lock_guard lock(mutex_);
    return !lost_.empty();
  })) << "the program never heard that its window was gone";
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(lost_.size(), 1u);
    EXPECT_EQ(lost_[0].first, "main");
    EXPECT_NE(lost_[0].second, "");
  }
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(close_requests_, 0);
  EXPECT_FALSE(app_->get_window("main"));
  // What happens next is the program's to decide: here it runs on.
  EXPECT_TRUE(program_running());
}

TEST_P(Conformance, AFrameThatSteersTheTopIsANavigationNotAClose) {
  const std::string frame = server_.url("/frame"), refused = server_.url("/refused"), allowed = server_.url("/allowed");
  driver_->frame_steers_top("main", frame, refused);
  ASSERT_TRUE(asked(refused)) << "the window's filter was never asked";
  EXPECT_EQ(driver_->page_url("main"), kFirst);
  driver_->frame_steers_top("main", frame, allowed);
  ASSERT_TRUE(asked(allowed)) << "the window's filter was never asked";
  EXPECT_TRUE(shows(allowed)) << driver_->page_url("main");
  EXPECT_EQ(close_requests_, 0);
  EXPECT_EQ(destroyed_, 0);
  for (const auto& path : server_.requests()) EXPECT_NE(path, "/refused");
}

TEST_P(Conformance, AWindowHiddenOnItsCloseIsNotInTheForeground) {
  hide_on_close_ = true;
  if (!driver_->user_closes("main")) GTEST_SKIP() << "no window manager to close the window with";
  ASSERT_TRUE(chromium_test::wait_until([&] { return hidden_.load(); })) << "the program never hid the window";
  // However the engine moves focus on the way, nothing reports the hidden window focused.
  EXPECT_FALSE(chromium_test::wait_until([&] {
    std::lock_guard lock(mutex_);
    return std::find(focus_while_hidden_.begin(), focus_while_hidden_.end(), true) != focus_while_hidden_.end();
  }, 3000)) << "a hidden window was reported in the foreground";
  auto main = app_->get_window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->is_focused(), false);
  EXPECT_EQ(main->is_visible(), false);
}

INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::Values("headless", "chromium"),
                         [](const auto& info) { return info.param; });

}  // namespace
