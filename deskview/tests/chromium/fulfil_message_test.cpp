// The pipe's binary form and the hand-written answer command: what the engine reads must be
// exactly the command a JSON writer would have sent, with the body's bytes intact.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp_cbor.h"
#include "fulfil_message.h"

namespace {

using deskview::WebResourceResponse;
using json = nlohmann::json;
namespace cbor = deskview::chromium::cbor;

std::string openssl_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The whole message as the connection sends it (envelope, id, then the written rest), read back.
json engine_reads(const std::string& rest) {
  std::string head;
  auto opened = cbor::open_envelope(head);
  cbor::open_map(head);
  cbor::append_text(head, "id");
  cbor::append_int(head, 7);
  cbor::close_envelope(head, opened, rest.size());
  std::string message = head + rest;
  EXPECT_EQ(cbor::message_length(message), message.size());
  auto decoded = cbor::decode(message);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(json());
}

// The command as the pipe carries it: its three parts one after the other. The response is copied,
// so a case can use it again.
std::string fulfil_request_message(std::string_view session, std::string_view request_id,
                                   WebResourceResponse response) {
  auto command = deskview::chromium::fulfil_request_command(session, request_id, std::move(response));
  return command.head + std::string(command.body.begin(), command.body.end()) + command.tail;
}

TEST(PipeBinaryForm, ValuesSurviveTheRoundTripAndMalformedInputIsRefused) {
  const std::vector<json> values = {
      json::object(),
      json::array(),
      json{{"a", 1}, {"nested", {{"list", {1, -1, 0, 23, 24, 255, 256, 65535, 65536, -2147483648LL, 2147483647}}}}},
      json{{"text", "пример \"quoted\" \\ \n"}, {"empty", ""}, {"yes", true}, {"no", false}, {"none", nullptr}},
      json{{"double", 0.5}, {"negative", -1234.25}, {"big", 8589934592.0}},
  };
  for (const auto& value : values) {
    std::string bytes;
    cbor::append_value(bytes, value);
    auto back = cbor::decode(bytes);
    ASSERT_TRUE(back.has_value()) << value.dump();
    EXPECT_EQ(*back, value) << value.dump();
  }
  // Integers beyond 32 bits go as doubles, which the engine reads as numbers.
  std::string big;
  cbor::append_value(big, json(8589934592LL));
  EXPECT_EQ(static_cast<unsigned char>(big[0]), 0xFB);
  // Untagged byte strings are UTF-16LE texts (a surrogate pair among them); tagged ones, binary.
  const std::string utf16 = std::string("\x48", 1) + std::string("h\0i\0=\xD8\x00\xDE", 8);
  EXPECT_EQ(cbor::decode(utf16), json("hi\xF0\x9F\x98\x80"));
  std::string binary;
  const std::uint8_t raw[] = {0xFB, 0xFF, 0x00};
  cbor::append_binary(binary, raw, sizeof raw);
  EXPECT_EQ(cbor::decode(binary), json("+/8A"));

  std::string message;
  cbor::append_value(message, json{{"id", 1}, {"result", {{"x", "y"}}}});
  EXPECT_EQ(cbor::message_length(message), message.size());
  EXPECT_EQ(cbor::message_length(message.substr(0, 4)), 0u);               // header incomplete
  EXPECT_EQ(cbor::message_length(message.substr(0, message.size() - 1)), 0u);  // body incomplete
  EXPECT_FALSE(cbor::message_length("{\"id\":1}").has_value());             // not this form at all
  for (std::size_t cut = 1; cut < message.size(); ++cut)
    EXPECT_FALSE(cbor::decode(message.substr(0, cut)).has_value()) << "cut at " << cut;
  EXPECT_FALSE(cbor::decode(message + "x").has_value());
  EXPECT_FALSE(cbor::decode(std::string(300, '\x9f')).has_value());  // nesting without end
}

TEST(FulfilMessage, BodyArrivesByteForByteAtEveryLength) {
  std::mt19937 random(16);
  std::vector<std::vector<std::uint8_t>> bodies = {{}, {'f'}, {'f', 'o'}, {'f', 'o', 'o'}, {'f', 'o', 'o', 'b'},
                                                   {0x00, 0xFF, 0xFE}, {0xFB, 0xFF}};
  for (std::size_t size : {23u, 24u, 255u, 256u, 65535u, 65536u, (1u << 20) + 1}) {
    std::vector<std::uint8_t> body(size);
    for (auto& b : body) b = static_cast<std::uint8_t>(random());
    bodies.push_back(std::move(body));
  }
  for (const auto& body : bodies) {
    WebResourceResponse response;
    response.headers = "Content-Type: text/javascript\r\n";
    response.body = body;
    json message = engine_reads(fulfil_request_message("S1", "interception-1", response));
    EXPECT_EQ(message["params"]["body"], openssl_base64(body)) << "body of " << body.size() << " bytes";

    // The body goes to the pipe from the response's own buffer, never a copy.
    const std::uint8_t* buffer = response.body.data();
    auto command = deskview::chromium::fulfil_request_command("S1", "interception-1", std::move(response));
    EXPECT_EQ(command.body.data(), buffer);
  }
}

TEST(FulfilMessage, FieldsAndHeadersAsTheEngineReadsThem) {
  WebResourceResponse response;
  response.status = 200;
  response.reason = "OK";
  response.headers =
      "Content-Type: text/html\r\n"
      "Cache-Control: no-store\r\n"
      "no colon here\r\n"
      ": no name\r\n"
      "X-Quoted:   a \"b\" \\c\\ \td\r\n"
      "Content-Security-Policy: object-src 'none'; base-uri 'self'\r\n"
      "X-Utf8: пример\r\n"
      "X-Last: no line end";
  response.body = {'<', 'p', '>'};
  json message = engine_reads(fulfil_request_message("session-1", "request-1", response));
  EXPECT_EQ(message["id"], 7);
  EXPECT_EQ(message["method"], "Fetch.fulfillRequest");
  EXPECT_EQ(message["sessionId"], "session-1");
  EXPECT_EQ(message["params"]["requestId"], "request-1");
  EXPECT_EQ(message["params"]["responseCode"], 200);
  EXPECT_EQ(message["params"]["responsePhrase"], "OK");
  json expected = json::array({
      {{"name", "Content-Type"}, {"value", "text/html"}},
      {{"name", "Cache-Control"}, {"value", "no-store"}},
      {{"name", "X-Quoted"}, {"value", "a \"b\" \\c\\ \td"}},
      {{"name", "Content-Security-Policy"}, {"value", "object-src 'none'; base-uri 'self'"}},
      {{"name", "X-Utf8"}, {"value", "пример"}},
      {{"name", "X-Last"}, {"value", "no line end"}},
  });
  EXPECT_EQ(message["params"]["responseHeaders"], expected);
  EXPECT_EQ(message["params"]["body"], "PHA+");

  // No reason phrase: the engine picks its own; no headers: an empty list.
  WebResourceResponse bare;
  bare.status = 404;
  bare.reason.clear();
  json plain = engine_reads(fulfil_request_message("s", "r", bare));
  EXPECT_FALSE(plain["params"].contains("responsePhrase"));
  EXPECT_EQ(plain["params"]["responseCode"], 404);
  EXPECT_EQ(plain["params"]["responseHeaders"], json::array());
  EXPECT_EQ(plain["params"]["body"], "");
}

}  // namespace
