#pragma once
// Percent-decoding as URLs and the framework's own file names use it.
#include <string>
#include <string_view>

#include "deskview/hex.h"

namespace deskview {

// Each "%" followed by two hexadecimal digits becomes the byte they give; any other "%" stays as
// it is. The result is bytes, not necessarily UTF-8.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() && text[i] == '%' ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace deskview
