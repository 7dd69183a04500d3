// The connection's reader against an engine that sends what no real one should: messages of the
// wrong shape are dropped (an answer of the wrong shape still answers its command, as an error),
// and the connection reads on; only bytes that are no message envelope end it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp_cbor.h"
#include "cdp_connection.h"
#include "deskview/page_call.h"

namespace {

using deskview::chromium::CdpConnection;
using deskview::chromium::EngineAnswer;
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

// A message too long to build in memory: pieces of bytes, and runs of one repeated unit.
struct Piece {
  std::string bytes;
  std::size_t repeat = 1;
};

std::string be32(std::size_t n) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  return out;
}

std::size_t length_of(const std::vector<Piece>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.bytes.size() * p.repeat;
  return n;
}

// An envelope around `content`, as the engine writes every map.
std::vector<Piece> enveloped(std::vector<Piece> content) {
  std::vector<Piece> out{{"\xd8\x18\x5a" + be32(length_of(content))}};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::string text_item(std::string_view text) {
  std::string out;
  cbor::append_text(out, text);
  return out;
}

// The engine's report of a page's call through its binding, `payload` given as pieces; a text of
// UTF-8 (major type 3) or of UTF-16LE (a byte string), as the engine writes either.
std::vector<Piece> binding_called(const std::vector<Piece>& payload, bool utf16) {
  std::vector<Piece> params{{"\xbf" + text_item("name") + text_item("__deskview_ipc") + text_item("payload") +
                             std::string(1, utf16 ? '\x5a' : '\x7a') + be32(length_of(payload))}};
  params.insert(params.end(), payload.begin(), payload.end());
  params.push_back({text_item("executionContextId") + std::string("\x07\xff", 2)});
  std::vector<Piece> map{{"\xbf" + text_item("method") + text_item("Runtime.bindingCalled") + text_item("params")}};
  auto inner = enveloped(params);
  map.insert(map.end(), inner.begin(), inner.end());
  map.push_back({text_item("sessionId") + text_item("S7") + "\xff"});
  return enveloped(map);
}

std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Streams `pieces` through a real pipe into one EngineStream, read as the connection reads it;
// answers what came out and the most the stream held at any time.
struct Streamed {
  std::vector<EngineMessage> messages;
  std::size_t most_held = 0;
  bool in_step = true;
};
Streamed stream_through_pipe(const std::vector<Piece>& pieces) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::string block;
    auto flush = [&] {
      for (std::size_t at = 0; at < block.size();) {
        ssize_t n = ::write(fds[1], block.data() + at, block.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
      block.clear();
    };
    for (const auto& p : pieces)
      for (std::size_t i = 0; i < p.repeat; ++i) {
        block += p.bytes;
        if (block.size() >= 7919) flush();  // pieces of an odd size, so that items straddle reads
      }
    flush();
    ::close(fds[1]);
  });
  Streamed out;
  EngineStream stream;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    out.in_step = stream.feed(std::string_view(chunk, static_cast<std::size_t>(n)),
                              [&](EngineMessage m) { out.messages.push_back(std::move(m)); }) && out.in_step;
    out.most_held = std::max(out.most_held, stream.held());
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

// A page can have the engine send a call of any length through its binding: the stream never
// holds it, and what it passes on is still read as the oversized call it was, with its id and
// its caller (the context and the session after the text).
TEST(EngineStreamTest, APagesCallOfAQuarterGigabyteIsHeldNoLongerThanTheLimit) {
  constexpr std::size_t kQuarterGigabyte = std::size_t{256} << 20;
  const std::string head = R"({"id":41,"command":"echo","args":")";
  struct Case {
    const char* name;
    std::string unit;  // repeated to fill the text
    bool utf16;
  };
  const Case cases[] = {
      {"ASCII text", "x", false},
      {"text of two-byte characters", "\xd0\xb6", false},
      {"text of four-byte characters", "\xf0\x9f\x98\x80", false},
      {"UTF-16 text", utf16le(u"ж"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string opening = c.utf16 ? utf16le(u"{\"id\":41,\"command\":\"echo\",\"args\":\"") : head;
    const std::string closing = c.utf16 ? utf16le(u"\"}") : "\"}";
    auto message = binding_called({{opening}, {c.unit, kQuarterGigabyte / c.unit.size()}, {closing}}, c.utf16);
    // A small event behind it is read as ever.
    std::string after;
    cbor::append_value(after, json{{"method", "Page.loadEventFired"}, {"params", {{"n", 1}}}});
    message.push_back({after});
    auto got = stream_through_pipe(message);
    EXPECT_TRUE(got.in_step);
    EXPECT_LE(got.most_held, 2 * deskview::kMaxPageCallBytes + 2 * 65536) << "the stream held the call";
    ASSERT_EQ(got.messages.size(), 2u);
    const auto& call = std::get<EngineEvent>(got.messages[0]);
    EXPECT_EQ(call.method, "Runtime.bindingCalled");
    EXPECT_EQ(call.session, "S7");
    EXPECT_EQ(call.params.value("executionContextId", 0), 7);
    EXPECT_EQ(call.params.value("name", ""), "__deskview_ipc");
    const std::string payload = call.params.value("payload", "");
    EXPECT_GT(payload.size(), deskview::kMaxPageCallBytes);
    EXPECT_LE(payload.size(), 3 * deskview::kMaxPageCallBytes);
    auto decoded = deskview::decode_page_call(payload);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().id, 41);
    EXPECT_EQ(decoded.error().text, "invalid page call: larger than 1048576 bytes");
    EXPECT_EQ(std::get<EngineEvent>(got.messages[1]).method, "Page.loadEventFired");
  }
}

// Binary fields (a capture of the screen) are kept whole up to the stream's limit; past it, an
// answer still answers its command, with an error, and an event is dropped. Texts within a long
// message are shortened, as above; any message that fits the limit is read as it came.
TEST(EngineStreamTest, LongMessagesKeepWhatFitsAndAnswerTheirCommand) {
  const std::size_t limit = EngineStream::kWholeMessageBytes;
  auto binary = [](std::size_t size) {
    return std::vector<Piece>{{"\xd6\x5a" + be32(size)}, {std::string(4096, '\x89'), size / 4096}};
  };
  auto answer_with = [&](std::vector<Piece> field) {
    std::vector<Piece> result{{"\xbf" + text_item("data")}};
    result.insert(result.end(), field.begin(), field.end());
    result.push_back({"\xff"});
    std::vector<Piece> map{{"\xbf" + text_item("id") + "\x18\x2a" + text_item("result")}};
    auto inner = enveloped(result);
    map.insert(map.end(), inner.begin(), inner.end());
    map.push_back({"\xff"});
    return enveloped(map);
  };
  struct Case {
    const char* name;
    std::vector<Piece> message;
    bool whole;  // read whole; otherwise an error answer
  };
  const Case cases[] = {
      {"a capture within the limit", answer_with(binary(limit - 4096 * 4)), true},
      {"a text within the limit", answer_with({{"\x7a" + be32(limit / 2)}, {std::string(4096, 'a'), limit / 2 / 4096}}), true},
      {"a capture past the limit", answer_with(binary(limit + 4096 * 4)), false},
      {"a text past the limit", answer_with({{"\x7a" + be32(2 * limit)}, {std::string(4096, 'a'), 2 * limit / 4096}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stream_through_pipe(c.message);
    EXPECT_TRUE(got.in_step);
    EXPECT_LE(got.most_held, limit + 2 * 65536);
    ASSERT_EQ(got.messages.size(), 1u);
    const auto& answer = std::get<EngineAnswer>(got.messages[0]);
    EXPECT_EQ(answer.id, 42);
    if (c.whole) {
      ASSERT_TRUE(answer.answer.has_value());
      EXPECT_TRUE(answer.answer->contains("data"));
    } else {
      ASSERT_FALSE(answer.answer.has_value());
      EXPECT_TRUE(answer.answer.error().display().ends_with("bytes is too large")) << answer.answer.error().display();
    }
  }
  // An event that would not fit is dropped, and what follows it is read.
  std::vector<Piece> event{{"\xbf" + text_item("method") + text_item("Page.screencastFrame") + text_item("params")}};
  auto params = enveloped([&] {
    std::vector<Piece> p{{"\xbf" + text_item("data")}};
    auto field = binary(limit + 4096 * 4);
    p.insert(p.end(), field.begin(), field.end());
    p.push_back({"\xff"});
    return p;
  }());
  event.insert(event.end(), params.begin(), params.end());
  event.push_back({"\xff"});
  auto message = enveloped(event);
  std::string after;
  cbor::append_value(after, json{{"method", "Page.loadEventFired"}});
  message.push_back({after});
  auto got = stream_through_pipe(message);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(std::get<EngineEvent>(got.messages[0]).method, "Page.loadEventFired");
}

// Skimmed or not, a message that fits reads the same; its shortened texts keep whole characters.
TEST(EngineStreamTest, ASkimmedMessageReadsAsItCameSaveItsLongTexts) {
  const json sent = {{"method", "Fake.event"},
                     {"params", {{"list", json::array({1, -2, 2.5, true, nullptr, "short", json::object()})},
                                 {"nested", {{"deeper", {{"text", "жжжжжжжж"}}}}},
                                 {"long", "abcdefghijklmnop"}}},
                     {"sessionId", "S"}};
  std::string bytes;
  cbor::append_value(bytes, sent);
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
    SCOPED_TRACE(step);
    cbor::MessageSkimmer whole(bytes.size(), 1 << 20, 1 << 20), shortened(bytes.size(), 1 << 20, 8);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      auto piece = std::string_view(bytes).substr(at, step);
      ASSERT_EQ(whole.take(piece), piece.size());
      ASSERT_EQ(shortened.take(piece), piece.size());
    }
    ASSERT_TRUE(whole.done());
    auto kept = std::move(whole).result();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(cbor::decode(*kept), sent);
    auto cut = std::move(shortened).result();
    ASSERT_TRUE(cut.has_value());
    json expected = sent;
    expected["params"]["nested"]["deeper"]["text"] = "жжжжж";  // the whole characters of 8 + 3 bytes
    expected["params"]["long"] = "abcdefghijk";
    EXPECT_EQ(cbor::decode(*cut), expected);
  }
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
