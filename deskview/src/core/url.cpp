// A URL parser after the WHATWG URL Standard's basic URL parser, for absolute URLs (no base URL
// and no state override: the framework and the programs only ever parse complete URLs).
#include "deskview/url.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "deskview/utf8.h"
#include "url_parts.h"

namespace deskview {

namespace url_detail {
namespace {

bool in_set(unsigned char c, EncodeSet set) {
  // Bytes below 0x20 or above 0x7e are in every set, which covers DEL and each byte of a
  // multi-byte UTF-8 character. Each set then adds its own ASCII punctuation, path adding ?, `, {
  // and } to the query set, and userinfo adding more to path.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  // A byte in the set becomes '%' and the uppercase hex of its high and low nibbles: a space,
  // 0x20, gives %20 and the UTF-8 byte 0xC3 gives %C3. Other bytes, '%' included, are copied
  // unchanged.
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

}  // namespace

std::string encode(std::string_view in, EncodeSet set) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) append_encoded(out, c, set);
  return out;
}


}  // namespace url_detail

namespace {

using namespace url_detail;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// --- the state machine ------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
  // Exactly two characters, an ASCII letter then ':' or, when normalized_only is false, '|': "C:"
  // passes both forms, "C|" only the loose one.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string lower;
    for (char c : s) lower.push_back(to_lower(c));
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
  }
  return false;
}

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
  authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

// Path segments stay separate until parse_url joins them. opaque_path is set only for a
// non-special scheme not followed by '/', and path then stays empty.
struct Parsed {
  std::string scheme, username, password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;
};

// A file path whose only segment is a normalized drive letter is not shortened, so ".." cannot
// climb above "C:". An empty path is left as it is.
void shorten_path(Parsed& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// One pass over the cleaned input, driven by a state machine. The loop moves p forward once per
// turn; a state that does --p makes the next state see the same character again, and ++p skips
// one. The end of input is an extra turn with eof true.
std::optional<Parsed> run_parser(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  input.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);

  Parsed url;
  State state = State::scheme_start;
  std::string buffer;
  // at_sign_seen and password_token_seen carry across the '@'-separated chunks of the authority.
  // inside_brackets stops a ':' of an IPv6 literal from starting the port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  auto remaining = [&](std::ptrdiff_t p) {
    return p + 1 <= n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const bool eof = p >= n;
    const char c = eof ? kEof : input[static_cast<std::size_t>(p)];
    const bool special = is_special(url.scheme);
    switch (state) {
      case State::scheme_start:
        if (!eof && is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::scheme;
        } else {
          return std::nullopt;  // a relative reference needs a base URL
        }
        break;
      case State::scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(to_lower(c));
        } else if (!eof && c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (is_special(url.scheme)) {
            state = State::special_authority_slashes;
          } else if (!remaining(p).empty() && remaining(p).front() == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // Anything else, such as "mailto:a@b", keeps all text up to '?' or '#' as one opaque
            // path.
            url.opaque_path = "";
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::special_authority_slashes:
        if (!eof && c == '/' && !remaining(p).empty() && remaining(p).front() == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --p;
        }
        break;
      case State::path_or_authority:
        if (!eof && c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::authority:
        if (!eof && c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, bc, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The host text sits in the buffer; rewinding by its length plus one lets the loop's
          // increment land on its first character, so the host state reads it again.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::host:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // Special schemes need a host, but a non-special one may have an empty host, which
          // parse_host returns as the empty kind.
          if (special && buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::port:
        if (!eof && is_digit(c)) {
          buffer.push_back(c);
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::file:
        // The host starts empty. A first slash or backslash may lead on to a host, and anything
        // else starts the path.
        url.scheme = "file";
        url.host = Host{Url::HostKind::empty, ""};
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = Host{Url::HostKind::empty, ""};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (host->text == "localhost") host = Host{Url::HostKind::empty, ""};
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::path_start:
        // Special URLs always enter the path, consuming one leading slash or backslash.
        // Non-special ones may go straight to the query or fragment, and at the end of input leave
        // the path empty.
        if (special) {
          state = State::path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query = "";
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        // A segment ends here. ".." drops the last segment and, at the end, adds an empty one, so
        // "/a/b/.." gives "/a/". "." adds nothing before a slash and an empty segment at the end,
        // so "/a/." gives "/a/" too.
        if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (special && c == '\\'));
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = "";
            state = State::query;
          }
          if (!eof && c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          // Encoding goes one character at a time and '%' passes through, so the dot tests above
          // see "%2e" as written.
          append_encoded(buffer, c, EncodeSet::path);
        }
        break;
      case State::opaque_path:
        if (!eof && c == '?') {
          url.query = "";
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          append_encoded(*url.opaque_path, c, EncodeSet::c0);
        }
        break;
      case State::query:
        // The query is encoded whole when it ends. Special URLs also encode the apostrophe, so
        // "a'b" becomes "a%27b" under http but stays as it is under a non-special scheme.
        if (eof || c == '#') {
          *url.query += encode(buffer, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (!eof) {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::fragment:
        // All text after the first '#' belongs to the fragment, later '#' characters included.
        if (!eof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // The loop ends only after a state has run with p at or past the end. A state that rewinds at
    // the end sets p to n - 1, so its successor also gets a turn with eof.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

// Each segment gets a '/' before it: ["a", "b"] gives "/a/b", [""] gives "/", and no segments give
// an empty path. An empty password is left unset.
std::optional<Url> parse_url(std::string_view input) {
  auto parsed = run_parser(input);
  if (!parsed) return std::nullopt;
  Url url;
  url.scheme = std::move(parsed->scheme);
  url.username = std::move(parsed->username);
  if (!parsed->password.empty()) url.password = std::move(parsed->password);
  if (parsed->host) {
    url.host_kind = parsed->host->kind;
    url.host = std::move(parsed->host->text);
  }
  url.port = parsed->port;
  if (parsed->opaque_path) {
    url.has_opaque_path = true;
    url.path = std::move(*parsed->opaque_path);
  } else {
    for (const auto& segment : parsed->path) {
      url.path.push_back('/');
      url.path += segment;
    }
  }
  url.query = std::move(parsed->query);
  url.fragment = std::move(parsed->fragment);
  return url;
}

bool Url::special() const { return is_special(scheme); }

// Drops the leading '/' and splits the rest: "/a/b" gives {"a", "b"} and "/" gives one empty
// segment.
std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> segments;
  if (has_opaque_path || path.empty()) return segments;
  // Every "/" of a hierarchical path is a separator: a slash inside a segment is percent-encoded.
  for (auto segment : split(std::string_view(path).substr(1), '/')) segments.emplace_back(segment);
  return segments;
}

// Userinfo is written when there is a username or any password; a URL without a host gets no "//".
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.starts_with("//")) {
    // Without a host a path starting "//" would read as an authority: "/." keeps it a path.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

}  // namespace deskview
