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
#include <vector>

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
// The length the message at the start of `bytes` announces, whether or not it is all there; 0
// until its envelope header is; nullopt when the bytes are no message.
std::optional<std::size_t> announced_length(std::string_view bytes);
// One value, which must fill `bytes` exactly; nullopt when it is malformed.
std::optional<json> decode(std::string_view bytes);

// One message taken as it streams, of which at most `limit` bytes are kept: a text longer than
// `text_limit` bytes keeps only its first `text_limit` bytes or a little more (whole characters;
// twice as many of a UTF-16 text), and a binary field is kept whole while the message fits the
// limit, and left out once it would not. What is kept is still one message in the same form,
// whatever was left out of it.
class MessageSkimmer {
 public:
  // `total`: the message's length, its envelope header included.
  MessageSkimmer(std::size_t total, std::size_t limit, std::size_t text_limit);
  // Takes bytes of the message, up to its end; answers how many it took.
  std::size_t take(std::string_view bytes);
  bool done() const { return remaining_ == 0; }
  std::size_t total() const { return total_; }
  std::size_t held() const { return kept_.size() + head_.size(); }
  bool cut() const { return cut_; }            // a text was shortened
  bool left_out() const { return left_out_; }  // a binary field was left out
  // Once done: the message as kept; nullopt when its bytes were no well-formed message.
  std::optional<std::string> result() &&;

 private:
  enum class Kind { utf8, utf16, binary };
  void token();
  void start_string(std::uint64_t size, Kind kind);
  void finish_string();
  void close_envelopes();
  std::size_t bound() const { return envelopes_.empty() ? 0 : envelopes_.back().ends_at; }

  struct Envelope {
    std::size_t length_at;     // where its length is written in what is kept
    std::size_t content_from;  // where its content starts in what is kept
    std::size_t ends_at;       // the bytes of the message still to come when it ends
  };
  std::size_t total_, remaining_, limit_, text_limit_;
  std::string kept_;
  std::string head_;  // the head of the item being read
  std::vector<Envelope> envelopes_;
  std::uint64_t tag_ = 0;  // an envelope's or a binary field's tag, before its byte string
  std::size_t copy_ = 0, drop_ = 0;  // of the string being read
  std::optional<std::size_t> shortened_at_;  // the head of a string being shortened
  Kind shortened_kind_ = Kind::utf8;
  bool cut_ = false, left_out_ = false, broken_ = false;
};

}  // namespace deskview::chromium::cbor
