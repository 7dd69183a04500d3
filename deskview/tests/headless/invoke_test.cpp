/*
 * Tests how calls from a page reach the app's invoke handler and how their answers return. The
 * fixture builds two windows and a handler that logs each call it receives and answers, defers,
 * drops or declines by command name. The driver sends each call as if made from a page in a given
 * window at a given URL. The capability table decides first, so refused calls never reach the
 * handler. The handler runs on the main thread and answers through the request's responder, while
 * calls that wait for a busy loop are bounded.
 */
#include <gtest/gtest.h>

#include <future>

#include "running_app.h"

namespace deskview {
namespace {

using testing::basic_config;
using testing::RunningApp;

EmbeddedConfig config_with_grants() {
  auto config = basic_config();
  auto& table = config.capabilities;
  table.manifests = framework_manifests(true, true);
  auto& own = table.manifests[kAppManifestName];
  // report_smoke is granted here but declined by the handler, which is how the "not found" answer
  // is tested separately from an ACL refusal.
  for (const char* command : {"echo", "later", "report_smoke", "silent"}) {
    std::string kebab = command;
    for (char& c : kebab)
      if (c == '_') c = '-';
    own.permissions["allow-" + kebab] = {"allow-" + kebab, std::nullopt, {command}, {}};
  }
  table.capabilities = {{"main", "", true, std::vector<std::string>{"https://app.example/*"}, {"main"}, {},
                         {"allow-echo", "allow-later", "allow-report-smoke", "allow-silent"}, std::nullopt}};
  // A table that fails to build is reported, but the config is still returned so that SetUp can go
  // on.
  EXPECT_TRUE(build_grants(table));
  return config;
}

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning true means the handler took the call; false makes the caller see "Command ... not
    // found".
    builder_.invoke_handler([this](InvokeRequest& request) {
      EXPECT_TRUE(request.window.app().is_main_thread());
      calls_.push_back(request.command + "@" + request.window.label() + "/" + request.webview_label);
      if (request.command == "echo") {
        // The error from arg<T> becomes the reject text, e.g. "invalid args `text` for command
        // `echo`: ...", while a missing "loud" comes back as null.
        auto text = arg<std::string>(request, "text");
        if (!text) {
          request.responder.reject(text.error().display());
          return true;
        }
        auto loud = arg<bool>(request, "loud");
        request.responder.resolve(nlohmann::json{{"text", *text}, {"loud", loud ? nlohmann::json(*loud) : nullptr}});
        return true;
      }
      if (request.command == "later") {
        // Answered from a runtime thread, twice: the second answer is ignored.
        request.window.app().runtime().spawn([responder = request.responder] {
          responder.resolve("first");
          responder.resolve("second");
          responder.reject("third");
        });
        return true;
      }
      // The call is taken but never answered, and the caller gets "the command ended without an
      // answer".
      if (request.command == "silent") return true;  // takes the call and drops it
      return false;
    });
    builder_.setup([](App& app) -> Result<void> {
      if (auto w = WindowBuilder(app, "main", "index.html").use_https_scheme(true).build(); !w)
        return std::unexpected(w.error());
      if (auto w = WindowBuilder(app, "side", "index.html").build(); !w) return std::unexpected(w.error());
      return {};
    });
    // RunningApp is built only after the handler and hook are set, and, being declared last, it is
    // destroyed first, stopping the loop before calls_ and builder_ go away.
    running_.emplace(builder_, config_with_grants());
  }
  // Blocks until the call has an outcome.
  InvokeOutcome call(const std::string& label, const std::string& url, const std::string& command,
                     nlohmann::json args = nlohmann::json::object()) {
    return running_->driver().invoke(label, url, command, std::move(args)).get();
  }

  AppBuilder builder_;
  std::vector<std::string> calls_;
  std::optional<RunningApp> running_;
};

TEST_F(InvokeTest, AnswersAndRefusals) {
  const std::string local = "https://deskview.localhost/index.html";
  struct Case {
    std::string label, url, command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"main", local, "echo", {{"text", "hi"}, {"loud", true}}, true, {{"text", "hi"}, {"loud", true}}},
      {"main", "https://app.example/chats", "echo", {{"text", "x"}}, true, {{"text", "x"}, {"loud", nullptr}}},
      {"main", local, "echo", nlohmann::json::object(), false,
       "invalid args `text` for command `echo`: command echo missing required key text"},
      {"main", local, "echo", nullptr, false,
       "invalid args `text` for command `echo`: command echo missing required key text"},
      {"main", local, "echo", {{"text", 5}}, false,
       "invalid args `text` for command `echo`: invalid type, expected a string"},
      {"main", local, "report_smoke", nlohmann::json::object(), false, "Command report_smoke not found"},
      {"main", local, "nothing", nlohmann::json::object(), false, "Command nothing not allowed by ACL"},
      {"main", "https://evil.example/", "echo", {{"text", "x"}}, false, "Command echo not allowed by ACL"},
      {"side", "deskview://localhost/index.html", "echo", {{"text", "x"}}, false, "Command echo not allowed by ACL"},
      {"main", local, "plugin:window|minimize", nlohmann::json::object(), false,
       "Command plugin:window|minimize not allowed by ACL"},
      {"main", local, "silent", nlohmann::json::object(), false, "the command ended without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url + " " + c.command);
    auto outcome = call(c.label, c.url, c.command, c.args);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.value, c.value);
  }
  // The refused calls never reached the handler.
  EXPECT_EQ(calls_, (std::vector<std::string>{"echo@main/main", "echo@main/main", "echo@main/main", "echo@main/main",
                                              "echo@main/main", "report_smoke@main/main", "silent@main/main"}));
}

// The deferred call gets its first answer, and a window label that does not exist fails with a
// string message.
TEST_F(InvokeTest, AsyncAnswerOnceAndUnknownCaller) {
  auto outcome = call("main", "https://deskview.localhost/", "later");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value, "first");
  auto stranger = call("nowhere", "https://deskview.localhost/", "echo", {{"text", "x"}});
  EXPECT_FALSE(stranger.ok);
  EXPECT_TRUE(stranger.value.is_string());
}

// A page that calls faster than the loop answers: while the loop is busy, the calls beyond the
// bound are refused at once, on the engine's side, and the others are all answered afterwards.
TEST_F(InvokeTest, CallsWaitingForABusyLoopAreBounded) {
  std::promise<void> release;
  std::promise<void> busy;
  // This posted task holds the loop until release is set, and `busy` makes sure the loop is
  // already inside it before any call is sent.
  running_->app().post([&] {
    busy.set_value();
    release.get_future().wait();
  });
  busy.get_future().wait();
  // 40 calls past the bound, so exactly 40 should be refused.
  const std::size_t sent = kMaxQueuedCalls + 40;
  std::vector<std::future<InvokeOutcome>> outcomes;
  for (std::size_t i = 0; i < sent; ++i)
    outcomes.push_back(running_->driver().invoke("main", "https://deskview.localhost/", "echo", {{"text", "x"}}));
  std::size_t refused = 0;
  for (auto& f : outcomes) {
    // A zero wait only polls: the refused calls are ready at once without the loop, while the
    // queued ones are still pending.
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    auto got = f.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, "too many calls of this page are waiting (at most 256): this one was refused");
    ++refused;
  }
  EXPECT_EQ(refused, sent - kMaxQueuedCalls);
  release.set_value();
  std::size_t answered = 0;
  // get() above left the refused futures invalid, so only the queued calls are counted here.
  for (auto& f : outcomes)
    if (f.valid() && f.get().ok) ++answered;
  EXPECT_EQ(answered, kMaxQueuedCalls);
  // The bound is of calls waiting, not of calls ever made: the page is heard again.
  EXPECT_TRUE(call("main", "https://deskview.localhost/", "echo", {{"text", "y"}}).ok);
}

}  // namespace
}  // namespace deskview
