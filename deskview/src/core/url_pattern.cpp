/*
 * Parses a URL pattern text into six glob parts (scheme, host, port, path, query and fragment) and
 * tests a parsed Url against them. parse splits at the first colon, reads an authority only when
 * "//" follows, then takes the fragment off the rest before the query. It rejects a pattern if any
 * part holds a bracket or brace. matches turns each missing Url part into empty text and needs
 * every part to pass detail::glob_match against its counterpart.
 */
#include <algorithm>

#include "deskview/url.h"
#include "glob.h"

namespace deskview {
namespace {

// Folds only ASCII letters: adding 32 maps 'A' (65) to 'a' (97). Bytes at or above 0x80 pass
// unchanged, so non-ASCII host text keeps its case.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Groups, regular expressions and modifiers are not part of the tables' syntax; refusing them
// keeps a pattern from meaning less than it seems to.
bool uses_unsupported_syntax(std::string_view s) {
  return s.find_first_of("(){}") != std::string_view::npos;
}

}  // namespace

// text_ keeps the pattern exactly as given, including case and userinfo. The parts below hold the
// split and partly lowered copies.
std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  pattern.scheme_ = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  std::string_view path_and_more = rest;
  // Unless given, the port means "no port" (the scheme's default) and the query and fragment
  // may be anything.
  pattern.port_.clear();
  pattern.query_ = "*";
  pattern.fragment_ = "*";
  // Only "//" after the colon brings an authority. For "mailto:x", host_ keeps its default and "x"
  // is all path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority ends at the first '/', '?' or '#', or at the end; min turns npos into the
    // size. "//h:1?q" gives authority "h:1" and leaves "?q" to be split below.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    path_and_more = rest.substr(end);
    // Everything up to the last '@' is userinfo and is dropped, so "u@p@h" leaves "h". A pattern
    // cannot constrain the user part.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::size_t port_sep = std::string_view::npos;
    // In a bracketed host, colons inside the brackets are not port separators, and only ':' may
    // follow ']'. "[::1]:8080" gives port "8080" and host "[::1]" with its brackets kept. "[::1]x"
    // fails.
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        port_sep = close + 1;
      }
    } else {
      // Otherwise the last colon splits off the port: "h:80" gives "80". "h:" gives an empty port,
      // the same as no port.
      port_sep = authority.rfind(':');
    }
    if (port_sep != std::string_view::npos) {
      pattern.port_ = std::string(authority.substr(port_sep + 1));
      authority = authority.substr(0, port_sep);
    }
    // An authority that is empty after the userinfo and port are removed fails, as in "//:80" or
    // "//u@".
    if (authority.empty()) return std::nullopt;
    pattern.host_ = lower(authority);
    pattern.path_ = "/";
  }
  // The fragment is split first, so a '?' inside it stays there: "/p#a?b" gives fragment "a?b" and
  // path "/p".
  const std::size_t hash = path_and_more.find('#');
  if (hash != std::string_view::npos) {
    pattern.fragment_ = std::string(path_and_more.substr(hash + 1));
    path_and_more = path_and_more.substr(0, hash);
  }
  const std::size_t question = path_and_more.find('?');
  if (question != std::string_view::npos) {
    pattern.query_ = std::string(path_and_more.substr(question + 1));
    path_and_more = path_and_more.substr(0, question);
  }
  // An empty remainder keeps the default path.
  if (!path_and_more.empty()) pattern.path_ = std::string(path_and_more);
  // The check runs on the split parts, so a bracket or brace anywhere, query and fragment
  // included, rejects the whole pattern.
  for (const std::string* part : {&pattern.scheme_, &pattern.host_, &pattern.port_, &pattern.path_,
                                  &pattern.query_, &pattern.fragment_})
    if (uses_unsupported_syntax(*part)) return std::nullopt;
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  using detail::glob_match;
  // A URL port becomes decimal text and a missing port becomes empty text. That empty text is
  // compared against port_, which stays empty when the pattern gave no port.
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  // Parts are tested in order and the test stops at the first part that does not match.
  return glob_match(scheme_, url.scheme) && glob_match(host_, url.host.value_or("")) && glob_match(port_, port) &&
         glob_match(path_, url.path) && glob_match(query_, url.query.value_or("")) &&
         glob_match(fragment_, url.fragment.value_or(""));
}

}  // namespace deskview
