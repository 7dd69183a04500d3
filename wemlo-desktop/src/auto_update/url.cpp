/*
 * Parses absolute URL text into a Url with a single-pass state machine over byte indexes.
 * parse_url checks UTF-8, trims the ends and strips tab and newline bytes, then walks one index
 * through the scheme, authority, host, port, path, query and fragment states. Several states step
 * the index back so that the next state re-reads the same byte. Hosts go through parse_host, which
 * picks IPv6, opaque, IPv4 or domain handling and stores the serialised form. Each component is
 * percent-encoded with its own set as it is copied, and href and pathname rebuild the text from
 * the stored parts.
 */
#include "url.h"

#include <array>
#include <unicode/uidna.h>

namespace wemlo::desktop {
namespace {

// ASCII-only byte helpers: OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both
// cases. hex_value assumes is_hex already accepted the byte, e.g. 'B' gives 11.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Changes only ASCII capitals, so the bytes of non-ASCII letters pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

}  // namespace

// Decodes each multi-byte sequence to its code point, which rejects stray continuation bytes
// (0x80..0xBF) and lead bytes 0xF8 and above as leads, truncated sequences, overlong forms,
// surrogates and values above U+10FFFF. Example: C0 AF decodes to 0x2F, which is below 0x80 for a
// two-byte form, so it is refused.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int extra;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07;
    else return false;
    // The last continuation byte sits at i + extra, so that index must be inside the string; a
    // sequence cut off at the end fails here.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

namespace {

// Percent-encode sets, for one byte of UTF-8 (every non-ASCII byte is in every set).
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets nest as written: the userinfo set contains the path set, the path set contains the
// query set, and the special-query set adds only the apostrophe; the fragment set stands apart.
// Bytes above 0x7E are always encoded, so each UTF-8 byte of 'é' is written separately, giving
// %C3%A9.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '`';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Writes one byte either literally or as '%' followed by two upper-case hex digits, high nibble
// first. For example, a space (0x20) that is in the set becomes %20.
template <class Pred>
void append_encoded(std::string& out, unsigned char c, Pred in_set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  } else {
    out.push_back(char(c));
  }
}

// Turns each %XX with two hex digits into its byte. A '%' without two hex digits after it is kept
// as it is, so "%41%4" decodes to "A%4". The result may be any bytes, which is why parse_host
// checks UTF-8 afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Selects the rule set the parser uses: special schemes need a non-empty host, treat '\' like '/',
// and get domain or IP hosts rather than opaque ones.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// These bytes are refused in every host. forbidden_domain adds C0 controls, '%' and DEL; it runs
// on the ASCII form after decoding and mapping, so a '%' that survived, or one that came from %25,
// fails the host.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------------------------

// One IPv4 number; nothing on failure. Values are saturated well above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // A "0x" or "0X" prefix selects hex, and a leading '0' with more after it selects octal. So
  // "0x7f" is 127, "010" is 8 and "09" fails. A bare "0x" leaves nothing and counts as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // Saturating at 2^40 keeps v * radix well inside 64 bits on long inputs. Since 2^40 exceeds
    // every limit parse_ipv4 applies (at most 2^32), a saturated number is still refused.
    if (v > (std::uint64_t(1) << 40)) v = std::uint64_t(1) << 40;
  }
  return v;
}

// Always yields at least one part and keeps empty ones: "a..b" gives a, "", b, and "" gives a
// single empty part. Callers can therefore use back() without a check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Decides whether a host is meant as IPv4 from its last label alone, after dropping one trailing
// empty label. "example.com" stays a domain, while "1.2.3.4." and "foo.0x10" count as numbers; the
// latter then fails in parse_ipv4. An empty host counts as no number.
bool ends_in_a_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  // Only one trailing dot is dropped: "1.2.3.4.." then has five parts and fails, and an empty
  // inner part fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ip = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ip >> (8 * i)) & 255);
    if (i) out.push_back('.');
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Reads up to eight 16-bit pieces of at most four hex digits each. At "::", piece is advanced
  // past a zero slot and compress records the index, and the pieces read after it are later moved
  // to the end. Example: in "1::2", piece 0 gets 1, the second ':' sets compress to 2, 2 goes into
  // piece 2, and one swap moves it to piece 7.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0, n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? (unsigned char)in[i] : -1; };
  // A leading ':' must be part of "::"; it leaves piece 0 zero and starts compression at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(at(p))) return std::nullopt;
        while (at(p) != -1 && is_digit(at(p))) {
          int num = at(p) - '0';
          // Leading zeros are refused: "01" fails, while "0" alone is accepted.
          if (v4 == -1) v4 = num;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + num;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        a[piece] = std::uint16_t(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the very end fails. A trailing "::" is instead taken by the compress
      // branch on the next pass.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = std::uint16_t(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end of the array, last first; the slots they leave
  // hold zeros. Without "::", exactly eight pieces are required.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

// Writes lower-case hex pieces without leading zeros and replaces the first longest run of two or
// more zero pieces with "::". A single zero piece stays "0". Example: 2001:db8:0:0:0:0:0:1 becomes
// [2001:db8::1], and 1:0:0:0:0:0:0:0 becomes [1::].
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // At the start of the run, one ':' is written (two at index 0), which together with the ':'
    // after the previous piece makes "::". ignore0 then skips the rest of the run.
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[i];
    do {
      h.insert(h.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Hosts ------------------------------------------------------------------------------------

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII with no "xn--" label (in either case) is only lower-cased, so "Example.COM"
  // becomes "example.com" without ICU. Anything else goes through ICU's UTS #46 mapping, including
  // ASCII labels that claim to be Punycode, so those labels are validated.
  bool ascii = true, punycode = false;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    for (auto label : split(domain, '.'))
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-')
        punycode = true;
  }
  std::string result;
  if (ascii && !punycode) {
    for (char c : domain) result.push_back(lower(c));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU writes no more than the buffer size and reports the needed length on overflow. The first
    // guess is generous, and a second call with len + 1 bytes covers a longer result.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                         int32_t(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      out.assign(std::size_t(len) + 1, '\0');
      info = UIDNA_INFO_INITIALIZER;
      len = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                   int32_t(out.size()), &info, &status);
    }
    uidna_close(idna);
    if (U_FAILURE(status)) return std::nullopt;
    // DNS length and hyphen placement are not checked by URL parsing.
    const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any remaining IDNA error, such as a disallowed code point or a failed bidi or joiner check,
    // rejects the host.
    if (info.errors & ~ignored) return std::nullopt;
    out.resize(std::size_t(len));
    result = std::move(out);
  }
  // An empty ASCII result fails the host, and so does any forbidden domain byte left after
  // mapping.
  if (result.empty()) return std::nullopt;
  for (unsigned char c : result)
    if (forbidden_domain(c)) return std::nullopt;
  return result;
}

// Fills host_kind and host, and answers false on failure. Brackets mean IPv6 whatever the scheme.
// Otherwise, non-special schemes keep the text as an opaque host, encoding only controls and
// non-ASCII bytes, while special schemes decode, map to ASCII and then choose IPv4 or domain.
// Example: "%45xample.com" decodes to "Example.com" and is stored as "example.com".
bool parse_host(std::string_view input, bool opaque, Url& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return false;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return false;
    url.host_kind = Url::HostKind::ipv6;
    url.host = serialize_ipv6(*a);
    return true;
  }
  if (opaque) {
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host(c)) return false;
      append_encoded(out, c, in_c0_control_set);
    }
    url.host_kind = out.empty() ? Url::HostKind::empty : Url::HostKind::opaque;
    url.host = std::move(out);
    return true;
  }
  std::string domain = percent_decode(input);
  // Percent-decoding may yield bytes that are not UTF-8; the standard decodes them to U+FFFD, which
  // domain-to-ASCII then refuses, so failing here is the same outcome.
  if (!is_valid_utf8(domain)) return false;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return false;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return false;
    url.host_kind = Url::HostKind::ipv4;
    url.host = std::move(*v4);
    return true;
  }
  url.host_kind = Url::HostKind::domain;
  url.host = std::move(*ascii);
  return true;
}

// Path segments "." and ".." also count when a dot is written as "%2e" in either case, so "%2E%2e"
// is a double dot. double_dot must consume exactly two dots and nothing more.
bool single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
bool double_dot(std::string_view s) {
  auto dot = [](std::string_view p, std::size_t& i) {
    if (i < p.size() && p[i] == '.') return ++i, true;
    if (i + 2 < p.size() && p[i] == '%' && p[i + 1] == '2' && lower(p[i + 2]) == 'e')
      return i += 3, true;
    return false;
  };
  std::size_t i = 0;
  return dot(s, i) && dot(s, i) && i == s.size();
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

// A hierarchical path writes "/" before every segment, so segments ["a",""] give "/a/" and an
// empty list gives "".
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

// Userinfo is written only when it is present, with ':' only before a non-empty password. The port
// appears only when it was kept, that is, when it differs from the default.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  while (!raw.empty() && (unsigned char)raw.front() <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && (unsigned char)raw.back() <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

  enum class S {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
    path_or_authority, authority, host, port, path_start, path, opaque_path, query, fragment
  };
  Url url;
  S state = S::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // cp answers -1 (eof) for any index outside the input. States can therefore look one byte ahead,
  // or be re-entered after stepping back, without range checks.
  const long n = long(in.size());
  auto cp = [&](long i) -> int { return i >= 0 && i < n ? (unsigned char)in[i] : -1; };
  constexpr int eof = -1;

  // Each pass reads the byte at p. A state that writes --p hands the same byte to the next state,
  // and one that writes ++p skips a byte it has already looked at.
  for (long p = 0;; ++p) {
    int c = cp(p);
    bool special = url.special();
    switch (state) {
      case S::scheme_start:
        // There is no base URL, so input that does not start with a letter fails; a relative
        // "/path" is one example.
        if (c != eof && is_alpha(c)) {
          buffer.push_back(lower(char(c)));
          state = S::scheme;
        } else {
          return std::nullopt;  // no scheme and no base
        }
        break;
      case S::scheme:
        if (c != eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(char(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") return std::nullopt;  // not a scheme this program meets
          // Special schemes go on to the slash handling. A non-special scheme followed by '/' may
          // have an authority, and anything else, such as "mailto:x", is an opaque path.
          if (url.special()) {
            state = S::special_authority_slashes;
          } else if (cp(p + 1) == '/') {
            state = S::path_or_authority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = S::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;
      case S::special_authority_slashes:
        if (c == '/' && cp(p + 1) == '/') {
          state = S::special_authority_ignore_slashes;
          ++p;
        } else {
          state = S::special_authority_ignore_slashes;
          --p;
        }
        break;
      // Special schemes accept any number of '/' or '\' before the authority, including none, so
      // "http:example.com" and "https:\\h" both reach the authority state.
      case S::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = S::authority;
          --p;
        }
        break;
      case S::path_or_authority:
        if (c == '/') {
          state = S::authority;
        } else {
          state = S::path;
          --p;
        }
        break;
      case S::authority:
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // At the end of the authority, the buffer holds only host and port, so p moves back to
          // the byte before them and the host state re-reads them. An '@' with nothing after it
          // fails.
          p -= long(buffer.size()) + 1;
          buffer.clear();
          state = S::host;
        } else {
          buffer.push_back(char(c));
        }
        break;
      case S::host:
        // A ':' inside brackets belongs to an IPv6 address, not to the port; the flag follows '['
        // and ']' as they are read.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          if (!parse_host(buffer, !special, url)) return std::nullopt;
          buffer.clear();
          state = S::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // Special schemes need a non-empty host, while a non-special scheme may have an empty
          // one.
          if (special && buffer.empty()) return std::nullopt;
          if (!parse_host(buffer, !special, url)) return std::nullopt;
          buffer.clear();
          state = S::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(char(c));
        }
        break;
      case S::port:
        if (c != eof && is_digit(c)) {
          buffer.push_back(char(c));
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + std::uint32_t(d - '0');
              if (v > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == v) url.port.reset();
            else url.port = std::uint16_t(v);
            buffer.clear();
          }
          state = S::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case S::path_start:
        if (special) {
          state = S::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = S::query;
        } else if (c == '#') {
          url.fragment = "";
          state = S::fragment;
        } else if (c != eof) {
          state = S::path;
          if (c != '/') --p;
        }
        break;
      case S::path:
        if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = S::query;
          } else if (c == '#') {
            url.fragment = "";
            state = S::fragment;
          }
        } else {
          append_encoded(buffer, (unsigned char)c, in_path_set);
        }
        break;
      case S::opaque_path:
        if (c == '?') {
          url.query = "";
          state = S::query;
        } else if (c == '#') {
          url.fragment = "";
          state = S::fragment;
        } else if (c != eof) {
          // An opaque path is not split into segments. It keeps every byte but encodes controls
          // and non-ASCII bytes.
          append_encoded(url.opaque_path, (unsigned char)c, in_c0_control_set);
        }
        break;
      // The query is collected raw and encoded when it ends; for special schemes the apostrophe is
      // encoded as well.
      case S::query:
        if (c == '#' || c == eof) {
          for (unsigned char b : buffer)
            special ? append_encoded(*url.query, b, in_special_query_set)
                    : append_encoded(*url.query, b, in_query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = S::fragment;
          }
        } else {
          buffer.push_back(char(c));
        }
        break;
      case S::fragment:
        // The fragment runs to the end of input, and a further '#' inside it is kept literally.
        if (c != eof) append_encoded(*url.fragment, (unsigned char)c, in_fragment_set);
        break;
    }
    // The loop ends only once eof has been handled with p at or past the end. A state that steps
    // back at eof sets p to n - 1, so the following state sees eof as well.
    if (c == eof && p >= n) break;
  }
  return url;
}

}  // namespace wemlo::desktop
