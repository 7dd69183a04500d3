// The backend's handlers of engine events on members of the wrong type or missing: each event is
// read as far as its members allow and nothing throws out of the reader thread (which would end
// the program); a well-formed event still does what it should afterwards.
#include <gtest/gtest.h>

#include "engine_events_fixture.h"

namespace {

using deskview::chromium::json;
using deskview::chromium::testing::EventsFixture;

struct Event {
  const char* method;
  json params;
  const char* session;
};

TEST(EngineEvents, MembersOfTheWrongTypeOrMissingThrowNothing) {
  const Event events[] = {
      {"Target.attachedToTarget", {{"sessionId", 5}, {"targetInfo", {{"type", "page"}}}}, ""},
      {"Target.attachedToTarget", {{"sessionId", "S9"}, {"targetInfo", {{"type", "page"}, {"openerId", 7}}}}, ""},
      {"Target.attachedToTarget", {{"sessionId", "S9"}, {"targetInfo", "page"}}, ""},
      {"Target.attachedToTarget", {{"sessionId", "S9"}, {"waitingForDebugger", "yes"}, {"targetInfo", {{"type", 1}}}}, ""},
      {"Target.detachedFromTarget", {{"sessionId", false}}, ""},
      {"Target.attachedToTarget", {{"sessionId", "S8"}, {"targetInfo", {{"type", "iframe"}, {"targetId", 3}}}}, "S1"},
      {"Runtime.executionContextCreated", {{"context", {{"id", "2"}, {"auxData", {{"frameId", "F1"}}}}}}, "S1"},
      {"Runtime.executionContextCreated", {{"context", {{"id", 2}, {"auxData", json::array({1})}}}}, "S1"},
      {"Runtime.executionContextCreated", {{"context", "x"}}, "S1"},
      {"Runtime.executionContextDestroyed", {{"executionContextId", "1"}}, "S1"},
      {"Page.frameNavigated", {{"frame", {{"id", "F1"}, {"url", 5}}}}, "S1"},
      {"Page.frameNavigated", {{"frame", json::array()}}, "S1"},
      {"Page.navigatedWithinDocument", {{"frameId", json::object()}, {"url", "https://deskview.localhost/#a"}}, "S1"},
      {"Page.frameDetached", {{"frameId", 1.5}}, "S1"},
      {"Page.windowOpen", {{"url", 3}, {"windowFeatures", json::array({"a", 1})}}, "S1"},
      {"Fetch.requestPaused", {{"requestId", "R1"}, {"request", {{"url", "https://deskview.localhost/"}, {"method", 1}}}}, "S1"},
      {"Fetch.requestPaused", {{"requestId", 9}, {"request", "GET /"}}, "S1"},
      {"Runtime.bindingCalled", {{"name", "__deskview_ipc"}, {"executionContextId", "1"}, {"payload", "{}"}}, "S1"},
      {"Runtime.bindingCalled", {{"name", 1}, {"executionContextId", 1}, {"payload", nullptr}}, "S1"},
      {"Runtime.bindingCalled", {{"name", "__deskview_window"}, {"executionContextId", 1}, {"payload", 7}}, "S1"},
      {"Page.frameRequestedNavigation", {{"disposition", 1}, {"frameId", "F1"}}, "S1"},
      {"Page.frameStartedNavigating", {{"navigationType", nullptr}, {"frameId", "F1"}, {"url", 2}}, "S1"},
      {"Page.javascriptDialogOpening", {{"type", nullptr}}, "S1"},
  };
  EventsFixture fixture;
  for (const Event& e : events) {
    SCOPED_TRACE(std::string(e.method) + " " + e.params.dump());
    EXPECT_NO_THROW(fixture.deliver(e.method, e.params, e.session));
  }
  // The window's page goes on: after its next navigation, a call from it reaches the framework
  // with the frame's URL as the engine reported it.
  fixture.deliver("Page.frameNavigated",
                  {{"frame", {{"id", "F1"}, {"url", "https://deskview.localhost/index.html"}}}}, "S1");
  fixture.deliver("Runtime.bindingCalled",
                  {{"name", "__deskview_ipc"},
                   {"executionContextId", 1},
                   {"payload", R"({"id":4,"command":"window_control","args":{}})"}},
                  "S1");
  const auto seen = fixture.sink.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "invoke main https://deskview.localhost/index.html window_control");
}

}  // namespace
