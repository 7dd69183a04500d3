#pragma once
// The hand-over message of a later launch, shared by every system's single-instance service: a
// four-byte big-endian length, then a JSON object {"args": [text...], "cwd": text}.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deskview/os/single_instance.h"

namespace deskview::os {

// The whole message, header included. Arguments that would make it longer than
// kHandOverMaxMessage are left out (all of them, never a part); so is a working folder that
// still does not fit.
std::string encode_hand_over(const HandOver& hand_over);

// What a body says. Never fails: a body that is no such object, or a member of another type,
// gives empty members, since a hand-over counts whatever it carries.
HandOver decode_hand_over(std::string_view body);

// Reads one message from bytes as they arrive, holding at most kHandOverMaxMessage of them.
class HandOverReader {
 public:
  // Takes bytes; answers how many it used (it stops at the end of the message).
  std::size_t feed(std::string_view bytes);
  // The message, once complete. A length over the limit completes at once with empty members:
  // the rest is never read.
  const std::optional<HandOver>& result() const { return result_; }

 private:
  unsigned char header_[4] = {};
  std::size_t header_size_ = 0;
  std::size_t body_size_ = 0;
  std::string body_;
  std::optional<HandOver> result_;
};

}  // namespace deskview::os
