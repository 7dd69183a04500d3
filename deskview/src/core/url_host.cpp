// Hosts of URLs: domains through UTS 46 domain-to-ASCII (ICU), IPv4 addresses in every form the
// URL Standard reads, IPv6 addresses and their shortest serialisation, and opaque hosts.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "deskview/utf8.h"
#include "url_parts.h"

namespace deskview::url_detail {
namespace {

// These characters are refused in any host, opaque ones included. '%' is not among them, so an
// opaque host keeps its percent-escapes.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// After domain-to-ASCII, a domain also refuses every control character, DEL and '%'.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// --- IPv4 -------------------------------------------------------------------------------------

// The value of one dotted part, or nothing. Values beyond 2^32 saturate: they only need to be
// recognised as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // A "0x" or "0X" prefix means hex and a leading '0' means octal: "0x1F" is 31, "017" is 15, "08"
  // fails and a bare "0x" is 0. The cap at 2^40 on each step keeps value times 16 far below 2^64.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      digit = hex_digit_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      digit = c - '0';
      if (digit >= radix) return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  // One trailing empty part, from a final dot, is ignored, so "1.2.3." ends in "3"; an empty input
  // does not end in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // A last part that is not all digits counts only if it reads as hex or octal, such as "0x1f";
  // "com" does not.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xff);
    if (i) out.push_back('.');
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // Reads the text between the brackets into eight 16-bit pieces. compress records the piece index
  // where "::" stood, and once input runs out the pieces read after it move to the end, so "1::2"
  // gives 1,0,0,0,0,0,0,2.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  auto at_end = [&](std::size_t i) { return i >= input.size(); };
  // A leading ':' must begin "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!at_end(p)) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // A piece takes at most four hex digits. In "12345::" the fifth digit is then neither ':' nor
    // '.' and fails.
    while (length < 4 && !at_end(p) && is_hex(at(p))) {
      value = value * 16 + hex_digit_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !at_end(p)) {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!at_end(p)) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at_end(p) || !is_digit(at(p))) return std::nullopt;
        while (!at_end(p) && is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':' && !at_end(p)) {
      ++p;
      // A ':' at the very end, as in "1::2:", fails.
      if (at_end(p)) return std::nullopt;
    } else if (!at_end(p)) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  // Pieces print in lowercase hex without leading zeros. At best_start one ':' follows the colon
  // already written after the previous piece, or two are written when the run starts the address;
  // ignore0 then skips the run's zeros.
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xf]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- hosts ------------------------------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One UTS 46 converter for the process; ICU allows concurrent use of it.
const UIDNA* uts46() {
  // Built once, on first use. If ICU cannot open the converter this stays null, and every domain
  // that needs ICU is refused.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? made : nullptr);
  }();
  return idna.get();
}

// A label starting "xn--" in any case sends even an all-ASCII domain through ICU, so the encoded
// label is decoded and checked.
bool has_punycode_label(std::string_view domain) {
  for (auto label : split(domain, '.'))
    if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-')
      return true;
  return false;
}

// Domain to ASCII with beStrict false: DNS lengths and hyphen placement are not the URL's business.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string result;
  // Plain ASCII only needs lowercasing: "Example.COM" becomes "example.com".
  if (ascii && !has_punycode_label(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result.push_back(to_lower(c));
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    // The first buffer guess is four bytes per input byte plus 64. On overflow ICU reports the
    // length it needs, and a single retry uses that plus one.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status)) return std::nullopt;
      const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      // Any error other than the length and hyphen ones fails the host.
      if (info.errors & ~ignored) return std::nullopt;
      out.resize(static_cast<std::size_t>(length));
      result = std::move(out);
      break;
    }
  }
  // An empty result or any forbidden domain character fails, from either branch.
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

}  // namespace

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host must be an IPv6 address, and it is stored with brackets in its shortest form.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{Url::HostKind::ipv6, serialize_ipv6(*address)};
  }
  // Hosts of non-special URLs are not decoded. Forbidden characters fail, controls and non-ASCII
  // bytes are percent-encoded, and an empty text becomes the empty kind.
  if (is_opaque) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    std::string text = encode(input, EncodeSet::c0);
    return Host{text.empty() ? Url::HostKind::empty : Url::HostKind::opaque, std::move(text)};
  }
  const std::string domain = percent_decode(input);
  // Decoding may give bytes that are not UTF-8: the standard reads them as U+FFFD, which
  // domain-to-ASCII refuses, so refusing here is the same outcome.
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{Url::HostKind::ipv4, std::move(*v4)};
  }
  return Host{Url::HostKind::domain, std::move(*ascii)};
}

}  // namespace deskview::url_detail
