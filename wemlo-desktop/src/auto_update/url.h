// A WHATWG URL parser for absolute URLs of the schemes the updater meets: the special schemes
// http, https (and ws, wss, ftp, which share their rules) and any non-special scheme such as
// socks5 and socks5h. The "file" scheme and relative references are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wemlo::desktop {

struct Url {
  enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  HostKind host_kind = HostKind::none;
  std::string host;  // serialised: IPv6 in brackets, domains in ASCII lower case
  std::optional<std::uint16_t> port;  // absent when none or equal to the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;  // segments, for a hierarchical path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_host() const { return host_kind != HostKind::none; }
  bool special() const;
  std::string pathname() const;
  std::string href() const;
};

// Answers the parsed URL, or nothing where the standard's parser answers failure.
std::optional<Url> parse_url(std::string_view input);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace wemlo::desktop
