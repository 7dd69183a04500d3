#pragma once
// What the URL parser's parts share: character classes, percent-encoding, and the host parser
// (url_host.cpp) the parser's state machine (url.cpp) calls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deskview/hex.h"
#include "deskview/percent_decode.h"
#include "deskview/url.h"

namespace deskview::url_detail {

inline constexpr char kEof = '\0';  // stands for the end of input; real NULs are never compared against it

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return hex_digit_value(c) >= 0; }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The parts of `s` between each `sep`.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

std::string encode(std::string_view in, EncodeSet set);

struct Host {
  Url::HostKind kind;
  std::string text;
};

// The host of a URL, parsed (a domain through domain-to-ASCII, an IPv4 or IPv6 address) or, for
// a URL that is not special, kept opaque; none for a host the URL cannot have.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

}  // namespace deskview::url_detail
