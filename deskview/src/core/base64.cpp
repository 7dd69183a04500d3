/*
 * Encodes bytes as standard padded base64 and decodes it back. Encoding goes three bytes at a time
 * through a table built once, holding the two output characters of every 12-bit value. Decoding
 * accumulates 6 bits per character and emits a byte whenever 8 are ready.
 */
#include "deskview/base64.h"

#include <array>
#include <cstring>

namespace deskview {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two base64 characters: three input bytes become two lookups.
const std::array<std::uint16_t, 4096>& pair_table() {
  static const std::array<std::uint16_t, 4096> table = [] {
    std::array<std::uint16_t, 4096> t{};
    for (unsigned v = 0; v < 4096; ++v) {
      const char two[2] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
      // The two characters are copied as bytes, so memcpy back out writes them in memory order on
      // any endianness.
      std::memcpy(&t[v], two, 2);
    }
    return t;
  }();
  return table;
}

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

char* base64_encode_to(const std::uint8_t* in, std::size_t size, char* out) {
  const auto& pairs = pair_table();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    // Worked example: "Man" is 0x4D616E; its top 12 bits 0x4D6 give "TW", its low 12 bits 0x16E
    // give "Fu", so the output is "TWFu".
    std::memcpy(out, &pairs[v >> 12], 2);
    std::memcpy(out + 2, &pairs[v & 0xFFF], 2);
    out += 4;
  }
  // One leftover byte 0x4D gives "TQ==", two leftover bytes give three characters and one '='.
  if (const std::size_t left = size - i; left > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (left == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The string is sized up front and filled in place.
  std::string text(base64_size(bytes.size()), '\0');
  base64_encode_to(bytes.data(), bytes.size(), text.data());
  return text;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = alphabet_value(c);
    // Characters outside the alphabet, '=' and whitespace among them, are skipped. "TQ==" yields
    // 19 and 16, 12 bits, one byte 0x4D, and 4 spare bits are dropped.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace deskview
