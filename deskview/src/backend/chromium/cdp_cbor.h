#pragma once
// The engine's binary form of the DevTools protocol (its pipe in "cbor" mode): every message is
// an envelope (tag 24, then a byte string of 32-bit length) holding a map; maps and arrays are of
// indefinite length, texts of definite length; binary fields are byte strings tagged 22; a byte
// string without tag is a UTF-16LE text.
//
// Binary fields are why this form is used: the body of an answer from bundled files travels as its
// bytes, where the text form needs base64 on both sides and a JSON parse of megabytes in the
// engine.
//
// Values cross to and from nlohmann::json so that callers keep the text form's view: a binary
// field reads as its base64 text, as it would in JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace deskview::chromium::cbor {

using json = nlohmann::json;

inline constexpr std::size_t kEnvelopeHeader = 7;  // tag 24 (2 bytes), byte string of 32-bit length (5)

void append_text(std::string& out, std::string_view text);
void append_int(std::string& out, std::int64_t value);
void append_binary(std::string& out, const std::uint8_t* data, std::size_t size);
// A binary field's head only: its `size` bytes are sent after `out` without being in it.
void append_binary_head(std::string& out, std::size_t size);
// `value`: objects become enveloped maps; numbers that fit 32 bits integers, others doubles.
void append_value(std::string& out, const json& value);

// An envelope is opened with a placeholder length and closed once its content is written.
std::size_t open_envelope(std::string& out);
// `following`: bytes of the envelope's content that are sent after `out` without being in it.
void close_envelope(std::string& out, std::size_t opened, std::size_t following = 0);
void open_map(std::string& out);
void open_array(std::string& out);
void close_container(std::string& out);  // ends a map or an array

// The length of the message at the start of `bytes` (its envelope header included); 0 while
// incomplete; nullopt when the bytes are no message.
std::optional<std::size_t> message_length(std::string_view bytes);
// One value, which must fill `bytes` exactly; nullopt when it is malformed.
std::optional<json> decode(std::string_view bytes);

}  // namespace deskview::chromium::cbor
