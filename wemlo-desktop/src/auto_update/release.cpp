/*
 * Validates the update site's JSON release record into a Release, and checks a Minisign signature
 * against a package and a version. parse_update_manifest reads fields through member, which treats
 * JSON null as absent. It takes the version from "version" or "name" and checks the types of notes
 * and pub_date, the date through is_rfc3339_date_time. read_target then writes url and signature
 * into the release being built, taken from the platform entry or from the top level.
 * signature_rule_holds verifies the signature before it reads the version from the trusted
 * comment, so the version it compares is the authenticated one.
 */
#include "release.h"

namespace wemlo::desktop {
namespace {

// Returns a pointer into object, or nullptr when the key is missing or holds null, so callers
// handle both cases with one test.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads exactly count decimal digits from position at, e.g. "2024-05" at 0 with count 4 gives
// 2024. Returns -1 when the span runs past the end or holds a non-digit.
int digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  // full-date "T" partial-time time-offset
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  // The day test comes before the separator tests, so s[4] and s[7] are read only once digits(s,
  // 8, 2) has proved the string has ten characters.
  if (year < 0 || month < 1 || month > 12 || day < 1 || s[4] != '-' || s[7] != '-') return false;
  // February allows 29 here; the next test rejects 29 February outside leap years.
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > month_days[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // Twenty characters are nineteen for "YYYY-MM-DDTHH:MM:SS" plus at least one offset character,
  // which keeps s[13], s[16] and s[19] in range.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // A second of 60 is accepted, which leaves room for a leap second.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
      s[13] != ':' || s[16] != ':')
    return false;
  std::size_t i = 19;
  // A fraction needs at least one digit, so "10:00:00.Z" fails.
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  // om >= 0 proves the string reaches i + 6, so s[i + 3] is in range. The offset must be exactly
  // "+HH:MM" and end the string.
  int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
  return oh >= 0 && oh <= 23 && om >= 0 && om <= 59 && s[i + 3] == ':' && i + 6 == s.size();
}

deskview::Result<Release> parse_update_manifest(const nlohmann::json& record) {
  auto fail = [](std::string text) { return deskview::make_error(std::move(text)); };
  if (!record.is_object()) return fail("release record is not an object");
  Release release;

  const auto* version = member(record, "version");
  const auto* name = member(record, "name");
  // Either key alone is accepted; having both is an error.
  if (version && name) return fail("release record has both version and name");
  if (!version) version = name;
  if (!version || !version->is_string()) return fail("release version missing");
  // Leading v's are dropped before parsing, and version_text comes from the parsed value, so
  // "v1.2.3" is stored as "1.2.3".
  auto parsed = parse_semver(strip_leading_v(version->get_ref<const std::string&>()));
  if (!parsed) return fail("release version is not a semantic version");
  release.version = *parsed;
  release.version_text = parsed->text();

  if (const auto* notes = member(record, "notes"); notes && !notes->is_string())
    return fail("release notes are not text");
  if (const auto* date = member(record, "pub_date");
      date && (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>())))
    return fail("release date is not an RFC 3339 date-time");

  // Writes url and signature straight into release by reference; it is called once, on either the
  // platform entry or the record itself.
  auto read_target = [&](const nlohmann::json& holder) -> deskview::Result<void> {
    const auto* url = member(holder, "url");
    const auto* signature = member(holder, "signature");
    if (!url || !url->is_string() || !signature || !signature->is_string())
      return deskview::make_error(std::string("release url or signature missing"));
    auto parsed_url = deskview::parse_url(url->get_ref<const std::string&>());
    if (!parsed_url) return deskview::make_error(std::string("release url is not a URL"));
    release.url = std::move(*parsed_url);
    release.signature = signature->get<std::string>();
    return {};
  };

  if (const auto* platforms = member(record, "platforms")) {
    if (!platforms->is_object()) return fail("release platforms are not an object");
    // Every entry must be complete, whichever one this program uses.
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) return fail("release platform entry is not an object");
      const auto* url = member(entry, "url");
      const auto* signature = member(entry, "signature");
      if (!url || !url->is_string() || !signature || !signature->is_string() ||
          !deskview::parse_url(url->get_ref<const std::string&>()))
        return fail("release platform entry incomplete");
    }
    auto it = platforms->find(update_platform_key);
    if (it == platforms->end()) return fail("release has no entry for this platform");
    if (auto r = read_target(*it); !r) return std::unexpected(r.error());
  } else if (auto r = read_target(record); !r) {
    return std::unexpected(r.error());
  }
  // The whole record is kept, including other platforms' entries.
  release.record = record;
  return release;
}

bool signature_rule_holds(const MinisignPublicKey& key, std::string_view signature_base64,
                          std::string_view version_text, std::span<const std::uint8_t> data) {
  auto sig = parse_minisign_signature_base64(signature_base64);
  if (!sig || !minisign_verify(key, *sig, data)) return false;
  std::string_view comment = sig->trusted_comment;
  std::optional<std::string_view> signed_version;
  // Walks the tab-separated fields and stops at the first "version:" field, e.g.
  // "timestamp:1\tversion:v1.2.0" gives "v1.2.0".
  for (std::size_t start = 0;;) {
    auto tab = comment.find('\t', start);
    auto field = comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Signed versions are required: a signature that names no version is not enough.
  if (!signed_version) return false;
  auto a = strip_leading_v(*signed_version), b = strip_leading_v(version_text);
  auto va = parse_semver(a), vb = parse_semver(b);
  // compare_versions includes build metadata, so "1.2.0+a" does not match "1.2.0". If either side
  // fails to parse, the texts must match exactly once leading v's are removed.
  if (va && vb) return compare_versions(*va, *vb) == 0;
  return a == b;
}

}  // namespace wemlo::desktop
