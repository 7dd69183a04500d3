#pragma once
// Every byte of a request path but "/" as a percent escape: the same path as a browser may send it.
#include <string>
#include <string_view>

inline std::string percent_encode_all_but_slash(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c == '/') {
      out += '/';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
