#pragma once
// URL parsing after the WHATWG URL Standard, for absolute URLs of every scheme: the special
// schemes (http, https, ws, wss, ftp, file) and opaque-host schemes such as socks5, socks5h and
// the framework's own custom scheme. Hosts of special schemes go through domain-to-ASCII (UTS 46,
// so "Ünï.example" and "xn--..." forms compare equal) and a port equal to the scheme's default is
// dropped. Input that is not UTF-8 is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deskview {

struct Url {
  // What the host is: none (no "//" authority), a domain, an IPv4 or IPv6 address, the opaque host
  // of a non-special scheme, or empty ("socks5://", "file:///").
  enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialised
  std::optional<std::string> password;  // present only when not empty, as serialised
  HostKind host_kind = HostKind::none;
  std::optional<std::string> host;    // serialised host, present unless host_kind is none; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // serialised path, e.g. "/a%20b", or the opaque path
  bool has_opaque_path = false;       // "mailto:x", "deskview:x": no segments
  std::optional<std::string> query;     // without "?"; present-but-empty for a bare "?"
  std::optional<std::string> fragment;  // without "#"; present-but-empty for a bare "#"

  bool special() const;
  // The segments of a hierarchical path, still percent-encoded ("/a//b" gives "a", "", "b");
  // none for an opaque path.
  std::vector<std::string> path_segments() const;
  std::string serialize() const;  // the href
  std::string origin() const;     // "scheme://host[:port]" or "null"
};

// The parsed URL, or nothing where the standard's parser answers failure (and for input that is
// not UTF-8).
std::optional<Url> parse_url(std::string_view input);

// URL pattern of the capability tables (the URL Pattern syntax restricted to what the tables use:
// literal text with "*" wildcards per component, as in "https://example.com/*").
class UrlPattern {
 public:
  static std::optional<UrlPattern> parse(std::string_view pattern);
  bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_, host_, port_, path_, query_, fragment_;
};

}  // namespace deskview
