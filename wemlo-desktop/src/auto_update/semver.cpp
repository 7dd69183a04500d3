/*
 * Parses Semantic Versioning text into SemVer, prints it back in canonical form, and orders
 * versions. parse_semver splits off build metadata at the first '+', then the pre-release at the
 * first '-' of the rest. It then reads three dot-separated numbers through numeric, which rejects
 * leading zeros and 64-bit overflow. split_identifiers produces identifier lists that
 * compare_identifiers orders. compare_precedence applies it to pre-release lists, and
 * compare_versions applies it again to build metadata as a tie-break.
 */
#include "semver.h"

namespace wemlo::desktop {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  // "0" is accepted but "01" is not.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = std::uint64_t(c - '0');
    // v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10. "18446744073709551615"
    // parses, and one more is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// pre turns on the leading-zero rule, which only pre-release identifiers keep, so build metadata
// "007" passes while pre-release "007" fails. An empty identifier fails, as in "1.2.3-" or
// "rc..1".
bool split_identifiers(std::string_view s, bool pre, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!ident_char(c)) return false;
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Numeric identifiers compare by value; an identifier too long for 64 bits still compares right
// because, without leading zeros, more digits means a larger number.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Keeps at least one character, so "000" becomes "0".
  auto trim = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  auto ta = trim(a), tb = trim(b);
  // Without leading zeros, the longer digit string is the larger number, e.g. "100" > "99".
  if (ta.size() != tb.size()) return ta.size() <=> tb.size();
  if (auto c = ta.compare(tb); c != 0) return c <=> 0;
  return a.compare(b) <=> 0;  // same value: leading zeros (build metadata only) decide
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // A numeric identifier sorts below an alphanumeric one, so "1" < "alpha". Two alphanumeric
    // identifiers compare as plain ASCII text.
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) c = compare_numeric_text(a[i], b[i]);
    else if (na) c = std::strong_ordering::less;
    else if (nb) c = std::strong_ordering::greater;
    else c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the shorter list sorts first: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // '-' opens the pre-release and '.' joins later identifiers; '+' does the same for build
  // metadata.
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  // Only the first '+' splits; a later '+' stays inside the build text and fails ident_char.
  auto plus = s.find('+');
  std::string_view core_pre = s.substr(0, plus);
  if (plus != std::string_view::npos && !split_identifiers(s.substr(plus + 1), false, v.build))
    return std::nullopt;
  // The first '-' splits, so "1.2.3-rc-1" has the single pre-release identifier "rc-1".
  auto dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);
  if (dash != std::string_view::npos && !split_identifiers(core_pre.substr(dash + 1), true, v.pre))
    return std::nullopt;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release ranks above its pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace wemlo::desktop
