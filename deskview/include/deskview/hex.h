#pragma once
// Hexadecimal digits, read and written the one way the framework and its programs use them.
#include <cstdint>
#include <span>
#include <string>

namespace deskview {

// The value of one hexadecimal digit (either case), or -1 when `c` is none.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lowest `digits` hexadecimal digits of `value`, lower case, most significant first.
inline std::string lower_hex(std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(digits));
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
  return out;
}

// Two lower-case digits for each byte, in order.
inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) out += lower_hex(byte, 2);
  return out;
}

}  // namespace deskview
