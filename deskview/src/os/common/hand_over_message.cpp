/*
 * Builds and reads the hand-over messages passed between launches. Encoding frames a JSON body
 * behind a big-endian length and falls back to smaller bodies until the message fits
 * kHandOverMaxMessage. HandOverReader::feed collects the four header bytes, then exactly the
 * announced body, and decodes it with decode_hand_over once complete.
 */
#include "hand_over_message.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace deskview::os {
namespace {

// The JSON is dumped compactly with no indent. The header is the text size in four big-endian
// bytes, so a 300-byte body gets 00 00 01 2C.
std::string framed(const nlohmann::json& body) {
  // Texts that are not UTF-8 are carried with replacement characters rather than not at all.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto size = static_cast<std::uint32_t>(text.size());
  std::string message{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
  return message + text;
}

}  // namespace

// Up to three tries: full arguments; then no arguments with the working folder; then no arguments
// and an empty folder.
std::string encode_hand_over(const HandOver& hand_over) {
  std::string message = framed({{"args", hand_over.args}, {"cwd", hand_over.working_dir}});
  if (message.size() <= kHandOverMaxMessage) return message;
  message = framed({{"args", nlohmann::json::array()}, {"cwd", hand_over.working_dir}});
  if (message.size() <= kHandOverMaxMessage) return message;
  return framed({{"args", nlohmann::json::array()}, {"cwd", ""}});
}

HandOver decode_hand_over(std::string_view body) {
  HandOver hand_over;
  // Parsing with exceptions off. Invalid JSON yields a discarded value, which is not an object, so
  // the HandOver stays empty.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return hand_over;
  if (auto args = parsed.find("args"); args != parsed.end() && args->is_array())
    for (const auto& arg : *args)
      if (arg.is_string()) hand_over.args.push_back(arg.get<std::string>());
  if (auto cwd = parsed.find("cwd"); cwd != parsed.end() && cwd->is_string())
    hand_over.working_dir = cwd->get<std::string>();
  return hand_over;
}

std::size_t HandOverReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  // The loop stops once a result exists. Bytes after the end of a message are not consumed, and
  // the count returned tells the caller where the message ended.
  while (!result_ && used < bytes.size()) {
    // Header bytes are taken one at a time, since a header may be split across feeds.
    if (header_size_ < 4) {
      header_[header_size_++] = static_cast<unsigned char>(bytes[used++]);
      if (header_size_ < 4) continue;
      body_size_ = (std::size_t{header_[0]} << 24) | (std::size_t{header_[1]} << 16) |
                   (std::size_t{header_[2]} << 8) | std::size_t{header_[3]};
      // The four header bytes count toward the limit.
      if (body_size_ + 4 > kHandOverMaxMessage) result_ = HandOver{};
    } else {
      // Takes only what the body still lacks, never beyond this feed's bytes.
      const std::size_t take = std::min(body_size_ - body_.size(), bytes.size() - used);
      body_.append(bytes.substr(used, take));
      used += take;
    }
    // Checked after every step, so a zero length completes with an empty body right after the
    // header.
    if (!result_ && header_size_ == 4 && body_.size() == body_size_) result_ = decode_hand_over(body_);
  }
  return used;
}

}  // namespace deskview::os
