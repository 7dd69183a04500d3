// The connection's reader against an engine that sends what no real one should: messages of the
// wrong shape are dropped (an answer of the wrong shape still answers its command, as an error),
// and the connection reads on; only bytes that are no message envelope end it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp_cbor.h"
#include "cdp_connection.h"

namespace {

using deskview::chromium::CdpConnection;
using deskview::chromium::EngineEvent;
using deskview::chromium::EngineMessage;
using deskview::chromium::EngineStream;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace cbor = deskview::chromium::cbor;

// Raw bytes as the fake engine takes them: hex digits.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A whole message whose map holds one text member, with the text's bytes as given.
std::string message_with_text(std::string_view key, std::string_view raw_text) {
  std::string out;
  const auto opened = cbor::open_envelope(out);
  cbor::open_map(out);
  cbor::append_text(out, key);
  cbor::append_text(out, raw_text);
  cbor::close_container(out);
  cbor::close_envelope(out, opened);
  return out;
}

class EnginePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_.on_event([this](const std::string& method, const json& params, const std::string& session) {
      std::lock_guard lock(mutex_);
      events_.push_back({method, params, session});
    });
    connection_.on_closed([this] {
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
    ASSERT_TRUE(connection_.launch({DESKVIEW_FAKE_ENGINE, {}, std::nullopt}).has_value());
  }
  void TearDown() override { connection_.close(2s); }

  std::vector<EngineEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool closed_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_; });
  }

  CdpConnection connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> events_;
  bool closed_ = false;
};

TEST_F(EnginePipe, EventsOfTheWrongShapeAreDroppedAndReadingGoesOn) {
  const json sent = json::array({
      {{"method", 1}},
      {{"method", "Target.attachedToTarget"}, {"sessionId", 5}, {"params", json::object()}},
      {{"method", "Page.frameNavigated"}, {"params", json::array({1, 2})}},
      {{"method", nullptr}, {"params", json::object()}},
      {{"id", "7"}, {"result", json::object()}},
      json::array({"method", "Page.loadEventFired"}),
      hex(message_with_text("method", "Page.\xff\xfe")),
      // Two well-formed events: one in a session, one of the browser with no params at all.
      {{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", {{"timestamp", 1.5}}}},
      {{"method", "Target.targetCrashed"}},
  });
  auto answer = connection_.call("Fake.send", {{"messages", sent}}, "", 10s);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_TRUE(connection_.alive());
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "Page.loadEventFired");
  EXPECT_EQ(got[0].session, "S1");
  EXPECT_EQ(got[0].params, json({{"timestamp", 1.5}}));
  EXPECT_EQ(got[1].method, "Target.targetCrashed");
  EXPECT_EQ(got[1].session, "");
  EXPECT_EQ(got[1].params, json::object());
}

TEST_F(EnginePipe, AnswersOfTheWrongShapeAnswerTheirCommandWithAnError) {
  struct Case {
    json answer;
    std::optional<json> result;  // nullopt: an error with `error_text`
    std::string error_text;
  };
  const Case cases[] = {
      {{{"error", "boom"}}, std::nullopt, "protocol error"},
      {{{"error", 3}}, std::nullopt, "protocol error"},
      {{{"error", {{"message", 3}}}}, std::nullopt, "protocol error"},
      {{{"error", {{"code", -32000}}}}, std::nullopt, "protocol error"},
      {{{"error", {{"code", -32000}, {"message", "No target"}}}}, std::nullopt, "No target"},
      {{{"result", json::array({1})}}, std::nullopt, "the browser's answer is malformed"},
      {{{"result", "text"}}, std::nullopt, "the browser's answer is malformed"},
      {json::object(), json::object(), ""},
      {{{"result", {{"frameId", "F"}}}}, json({{"frameId", "F"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto got = connection_.call("Fake.answer", {{"answer", c.answer}}, "", 10s);
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error_text);
    }
    EXPECT_TRUE(connection_.alive());
  }
}

TEST_F(EnginePipe, BytesThatAreNoEnvelopeEndTheConnectionWithoutEndingTheProgram) {
  bool answered = false;
  std::string why;
  std::mutex m;
  connection_.send("Fake.send", {{"messages", json::array({hex("{\"method\":\"Page.loadEventFired\"}")})}}, "",
                   [&](deskview::Result<json> answer) {
                     std::lock_guard lock(m);
                     answered = true;
                     if (!answer) why = answer.error().display();
                   });
  ASSERT_TRUE(closed_within(10s));
  EXPECT_FALSE(connection_.alive());
  std::lock_guard lock(m);
  EXPECT_TRUE(answered);
  EXPECT_EQ(why, "the browser is gone");
  EXPECT_TRUE(events().empty());
}

// The stream on its own: one message cut anywhere reads the same as in one piece.
TEST(EngineStreamTest, AMessageSplitAnywhereReadsOnce) {
  std::string bytes;
  cbor::append_value(bytes, json{{"method", "Page.loadEventFired"}, {"params", {{"n", 1}}}});
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    EngineStream stream;
    std::vector<EngineMessage> got;
    auto take = [&](EngineMessage m) { got.push_back(std::move(m)); };
    ASSERT_TRUE(stream.feed(std::string_view(bytes).substr(0, cut), take));
    ASSERT_TRUE(stream.feed(std::string_view(bytes).substr(cut), take));
    ASSERT_EQ(got.size(), 1u) << cut;
    EXPECT_EQ(std::get<EngineEvent>(got[0]).params, json({{"n", 1}}));
  }
}

}  // namespace
