/*
 * Tests the hand-over message: encode_hand_over builds a frame of a 4-byte big-endian body length
 * followed by a JSON body, and HandOverReader takes bytes through feed, returns how many it used,
 * and holds a result once the message is complete. Any complete body counts as a hand-over, with
 * malformed or mistyped members falling back to empty fields. A frame announcing more than
 * kHandOverMaxMessage is complete after its 4 length bytes.
 */
#include "hand_over_message.h"

#include <gtest/gtest.h>

namespace deskview::os {
namespace {

// Big-endian length: a body of 258 bytes gets the prefix 00 00 01 02.
std::string framed(std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)} +
         std::string(body);
}

// Feeds `bytes` in pieces of `step` and answers the message once complete.
std::optional<HandOver> read_in_steps(std::string_view bytes, std::size_t step) {
  HandOverReader reader;
  // Stops as soon as the input is used up or the message is complete; bytes not used stay at the
  // front for the next feed.
  while (!bytes.empty() && !reader.result()) {
    const auto used = reader.feed(bytes.substr(0, step));
    bytes.remove_prefix(used);
  }
  return reader.result();
}

TEST(HandOverMessage, WhatALaterLaunchSendsComesThroughInAnyPieces) {
  const HandOver cases[] = {
      {{}, ""},
      {{"C:\\Program Files\\Wemlo\\wemlo-desktop.exe", "", "two words", "Ёжик"}, "C:\\Users\\a"},
      {std::vector<std::string>(1000, "x"), "/home/a"},
  };
  for (const HandOver& hand_over : cases) {
    const std::string message = encode_hand_over(hand_over);
    // Steps of 1 and 3 split the length prefix and the body anywhere, while message.size() feeds
    // the message whole.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, message.size()}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(read_in_steps(message, step), hand_over);
    }
  }
}

TEST(HandOverMessage, ArgumentsThatDoNotFitAreLeftOutWhole) {
  // Twenty 10000-byte arguments cannot fit, so all of them are dropped and the folder is kept; in
  // deep the folder alone exceeds the limit, so nothing is kept.
  const HandOver huge{std::vector<std::string>(20, std::string(10'000, 'a')), "/home/a"};
  const std::string message = encode_hand_over(huge);
  EXPECT_LE(message.size(), kHandOverMaxMessage);
  EXPECT_EQ(read_in_steps(message, 4096), (HandOver{{}, "/home/a"}));
  const HandOver deep{{"x"}, std::string(kHandOverMaxMessage, 'd')};
  EXPECT_EQ(read_in_steps(encode_hand_over(deep), 4096), HandOver{});
}

TEST(HandOverMessage, AnyBodyCountsAsAHandOver) {
  struct Case {
    const char* name;
    std::string bytes;
    HandOver expected;
  };
  const Case cases[] = {
      {"not json", framed("{not json"), {}},
      {"not an object", framed("[1,2]"), {}},
      {"members of other types", framed(R"({"args":"x","cwd":5})"), {}},
      {"non-text arguments skipped", framed(R"({"args":["a",1,null,"b"],"cwd":"/"})"), {{"a", "b"}, "/"}},
      {"empty body", framed(""), {}},
      // Announces more than a message may hold: complete at once, the rest never read.
      {"oversized length", std::string("\x7f\xff\xff\xff", 4) + "{}", {}},
      {"length just over the limit", framed(std::string(kHandOverMaxMessage - 3, ' ')), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOverReader reader;
    const auto used = reader.feed(c.bytes);
    ASSERT_TRUE(reader.result().has_value());
    EXPECT_EQ(*reader.result(), c.expected);
    // When a frame exceeds the limit, only the 4 length bytes are consumed.
    if (c.bytes.size() > kHandOverMaxMessage || std::string_view(c.name) == "oversized length") {
      EXPECT_EQ(used, 4u);
    }
  }
}

TEST(HandOverMessage, IncompleteMessageIsNoHandOver) {
  // Three incomplete inputs: nothing, half of the length prefix, and a full header with only one
  // of the two body bytes.
  for (const std::string& bytes : {std::string(), std::string("\0\0", 2), framed("{}").substr(0, 5)}) {
    HandOverReader reader;
    reader.feed(bytes);
    EXPECT_FALSE(reader.result().has_value());
  }
}

}  // namespace
}  // namespace deskview::os
