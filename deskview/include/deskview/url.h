#pragma once
// URL parsing after the WHATWG URL Standard, for the schemes this framework meets: the special
// schemes (http, https, ws, wss, ftp, file) and opaque-host schemes such as socks5, socks5h and
// the framework's own custom scheme. Hosts of special schemes are lower-cased (IDNA is not
// supported: a non-ASCII host fails to parse) and a port equal to the scheme's default is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace deskview {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialised
  std::optional<std::string> password;
  std::optional<std::string> host;  // serialised host; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // serialised path, e.g. "/a%20b"
  std::optional<std::string> query;     // without "?"; present-but-empty for a bare "?"
  std::optional<std::string> fragment;  // without "#"; present-but-empty for a bare "#"

  std::string serialize() const;  // the href
  std::string origin() const;     // "scheme://host[:port]" or "null"
};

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
