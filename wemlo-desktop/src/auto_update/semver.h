// Semantic Versioning 2.0.0: strict parsing, precedence, and the build-metadata tie-break the
// updater's version gate uses.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wemlo::desktop {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3+b.5".
  std::string text() const;
};

// Parses one version exactly as the standard's grammar has it (no leading "v", no white space,
// no leading zeros in numeric parts, numbers that fit 64 bits).
std::optional<SemVer> parse_semver(std::string_view text);

// Removes every leading "v" before parsing, as release records and signatures write them.
std::string_view strip_leading_v(std::string_view text);

// Precedence alone: build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Precedence, then the build metadata identifier by identifier (no metadata sorts first; numeric
// identifiers compare numerically and below alphanumeric ones; a shorter list that is a prefix of
// a longer one sorts first). Equal only when both texts are equal.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace wemlo::desktop
