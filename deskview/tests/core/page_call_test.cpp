// Decoding the text a page sends for a call: well-formed calls come through whole; every other
// text gives an error, naming the call's id whenever the text still shows it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deskview/invoke.h"
#include "deskview/page_call.h"

using deskview::decode_page_call;
using json = nlohmann::json;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

struct Case {
  const char* name;
  std::string text;
  std::optional<std::int64_t> id;  // the id the outcome carries (none: the call cannot be answered)
  std::string command;             // empty: decoding fails
  std::string error_start;         // the failure's text begins so
};

TEST(PageCallTest, DecodesWellFormedCallsAndRefusesTheRest) {
  const std::string big_string = "\"" + std::string(deskview::kMaxPageCallBytes, 'x') + "\"";
  const Case cases[] = {
      {"plain", R"({"id":1,"command":"window_control","args":{"action":"state"}})", 1, "window_control", ""},
      {"no args", R"({"id":2,"command":"ping"})", 2, "ping", ""},
      {"spaces", " {\n \"id\" : 12 ,\"command\":\"y\",\"args\":null} ", 12, "y", ""},
      {"args at the depth limit", R"({"id":3,"command":"x","args":)" + nested(deskview::kMaxPageCallDepth - 1) + "}", 3, "x", ""},
      {"brackets inside strings do not nest", R"({"id":4,"command":"x","args":")" + std::string(100, '[') + "\"}", 4, "x", ""},
      {"command is a number", R"({"id":1,"command":42})", 1, "", "invalid page call: the command name is not a string"},
      {"command is missing", R"({"id":5,"args":{}})", 5, "", "invalid page call: the command name is not a string"},
      {"lone surrogate", R"({"id":6,"command":"notify_message","args":{"title":"lone \ud83d","body":"b"}})", 6, "",
       "invalid page call: the call is not valid JSON (text with a lone UTF-16 surrogate cannot be sent)"},
      {"cut off", R"({"id":7,"command":"x","args":{"a":)", 7, "",
       "invalid page call: the call is not valid JSON (syntax error at byte 35)"},
      {"a stray comma", R"({"id":9,"command":"x",})", 9, "", "invalid page call: the call is not valid JSON (syntax error at byte 23)"},
      {"a number no double holds", R"({"id":11,"command":"x","args":[7e999]})", 11, "",
       "invalid page call: the call is not valid JSON (a number out of range)"},
      {"one level too deep", R"({"id":8,"command":"x","args":)" + nested(deskview::kMaxPageCallDepth) + "}", 8, "",
       "invalid page call: nested deeper than 32 levels"},
      {"sixty thousand levels", R"({"id":9,"command":"x","args":)" + nested(60000) + "}", 9, "",
       "invalid page call: nested deeper than 32 levels"},
      {"larger than the limit", R"({"id":10,"command":"x","args":)" + big_string + "}", 10, "",
       "invalid page call: larger than 1048576 bytes"},
      {"not a record", "[1,2,3]", std::nullopt, "", "invalid page call: not a call record"},
      {"id not a number", R"({"id":"1","command":"x"})", std::nullopt, "", "invalid page call: not a call record"},
      {"negative id", R"({"id":-4,"command":"x"})", std::nullopt, "", "invalid page call: not a call record"},
      {"not JSON at all", "garbage", std::nullopt, "", "invalid page call: the call is not valid JSON (syntax error at byte 1)"},
      {"empty", "", std::nullopt, "", "invalid page call: the call is not valid JSON (the text is empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = decode_page_call(c.text);
    if (!c.command.empty()) {
      ASSERT_TRUE(call.has_value()) << call.error().text;
      EXPECT_EQ(call->id, *c.id);
      EXPECT_EQ(call->command, c.command);
      continue;
    }
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().id, c.id);
    EXPECT_TRUE(call.error().text.starts_with(c.error_start)) << call.error().text;
  }
}

TEST(PageCallTest, ArgumentsArriveUnchanged) {
  const json args = {{"title", "Привет 😀"}, {"list", {1, 2.5, nullptr, true}}, {"nested", {{"a", {{"b", "c"}}}}}};
  const auto call = decode_page_call(json{{"id", 42}, {"command", "echo"}, {"args", args}}.dump());
  ASSERT_TRUE(call.has_value()) << call.error().text;
  EXPECT_EQ(call->args, args);
  EXPECT_TRUE(decode_page_call(R"({"id":1,"command":"x"})")->args.is_null());
}

// A command that fails on a framework error answers the page with that error's text, byte for
// byte, exactly as it would with the text itself; the first answer is the only one.
TEST(PageCallAnswer, AFrameworkErrorIsRejectedWithItsTextUnchanged) {
  for (const std::string text : {"the window is gone", "Окно закрыто: \"main\" ✓", ""}) {
    std::vector<std::pair<bool, json>> answers;
    deskview::Responder responder([&](bool ok, json value) { answers.emplace_back(ok, std::move(value)); });
    responder.reject(deskview::Error{text});
    responder.resolve(json(1));
    responder.reject("later");
    ASSERT_EQ(answers.size(), 1u) << text;
    EXPECT_FALSE(answers[0].first);
    EXPECT_EQ(answers[0].second, json(text));
  }
}

}  // namespace
