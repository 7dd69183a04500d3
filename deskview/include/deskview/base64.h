#pragma once
// Standard base64 (RFC 4648: "+" and "/", padded with "=").
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace deskview {

constexpr std::size_t base64_size(std::size_t size) { return (size + 2) / 3 * 4; }

// The base64 of `size` bytes at `in`, written to `out`, which must have room for base64_size(size)
// characters. Answers the end of what was written. Fast enough for bodies of megabytes.
char* base64_encode_to(const std::uint8_t* in, std::size_t size, char* out);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of base64 text as an engine sends it; characters outside the alphabet (padding, line
// breaks) are passed over.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace deskview
