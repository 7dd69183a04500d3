#include "deskview/utf8.h"

#include <cstdint>

namespace deskview {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t scalar;
  std::size_t length;  // bytes read: the sequence, or the ill-formed subpart
  bool well_formed;
};

// One scalar value at `i`. The second byte's range depends on the first (no overlong forms, no
// surrogates, nothing above U+10FFFF); an ill-formed part ends before the first byte that could
// not continue it, so that byte starts the next read.
Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t needed = 0;
  char32_t scalar = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, scalar = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, scalar = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t seen = 0; seen < needed; ++seen, ++j) {
    if (j >= bytes.size() || byte(j) < lower || byte(j) > upper) return {kReplacement, j - i, false};
    scalar = (scalar << 6) | (byte(j) & 0x3F);
    lower = 0x80, upper = 0xBF;
  }
  return {scalar, j - i, true};
}

// Calls `take(decoded, offset)` for each scalar value or ill-formed subpart in order; stops early
// when `take` answers false.
template <class Take>
void for_each_decoded(std::string_view bytes, Take take) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!take(d, i)) return;
    i += d.length;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for_each_decoded(text, [&](const Decoded& d, std::size_t) { return valid = d.well_formed; });
  return valid;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_decoded(bytes, [&](const Decoded& d, std::size_t at) {
    if (d.well_formed)
      out.append(bytes.substr(at, d.length));
    else
      out += "\xEF\xBF\xBD";
    return true;
  });
  return out;
}

std::u32string utf8_scalars(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for_each_decoded(bytes, [&](const Decoded& d, std::size_t) {
    out.push_back(d.scalar);
    return true;
  });
  return out;
}

}  // namespace deskview
