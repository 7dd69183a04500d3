/*
 * Checks the version parser and the two orderings: parse_semver must accept exactly the standard
 * grammar and give back its input text, compare_precedence must ignore build metadata, and
 * compare_versions must use build metadata only to break ties. Each test parses through the helper
 * v, so a string that fails to parse is reported at its own line.
 */
#include <gtest/gtest.h>

#include "semver.h"

namespace wemlo::desktop {
namespace {

// Records a failure for text that does not parse but still returns a default SemVer, so the
// comparison that called it can run on and report its own result.
SemVer v(std::string_view s) {
  auto p = parse_semver(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(SemVer{});
}

TEST(SemVer, ParsesTheGrammarAndRefusesTheRest) {
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.1.2-prerelease+meta", "1.1.2+meta",
                           "1.1.2+meta-valid", "1.0.0-alpha", "1.0.0-beta", "1.0.0-alpha.beta",
                           "1.0.0-alpha.beta.1", "1.0.0-alpha.1", "1.0.0-alpha0.valid", "1.0.0-alpha.0valid",
                           "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", "1.0.0-rc.1+build.1",
                           "2.0.0-rc.1+build.123", "1.2.3-beta", "10.2.3-DEV-SNAPSHOT", "1.2.3-SNAPSHOT-123",
                           "2.0.0+build.1848", "2.0.1-alpha.1227", "1.0.0-0A.is.legal", "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
                           "18446744073709551615.0.0", "1.0.0+01"}) {
    auto p = parse_semver(good);
    ASSERT_TRUE(p) << good;
    // text() must give back the input exactly as written, build metadata included.
    EXPECT_EQ(p->text(), good);
  }
  // Refused cases include leading zeros in numeric parts, a missing part, spaces at either end, a
  // leading v, a second plus sign, and a major version one past the largest 64-bit unsigned value,
  // which the good list accepts.
  for (const char* bad : {"1", "1.2", "1.2.3-0123", "1.2.3-0123.0123", "1.1.2+.123", "+invalid", "-invalid",
                          "-invalid+invalid", "-invalid.01", "alpha", "alpha.beta", "alpha.1", "alpha+beta",
                          "1.0.0-alpha_beta", "-alpha.", "1.0.0-alpha..", "1.0.0-alpha..1", "01.1.1", "1.01.1",
                          "1.1.01", "1.2.3.DEV", "1.2-SNAPSHOT", "1.2.31.2.3----RC-SNAPSHOT.12.09.1--..12+788",
                          "+justmeta", "9.8.7+meta+meta", "9.8.7-whatever+meta+meta", "v1.2.3", " 1.2.3",
                          "1.2.3 ", "18446744073709551616.0.0", "1.2.3-", "1.2.3+", ""}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Every leading lowercase v is removed, not only one; an uppercase V is kept.
  EXPECT_EQ(strip_leading_v("vvv1.2.3"), "1.2.3");
  EXPECT_EQ(strip_leading_v("V1.2.3"), "V1.2.3");
}

TEST(SemVer, PrecedenceFollowsTheStandardsExamples) {
  // Each strictly below the next.
  const std::vector<const char*> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "2.0.0",            "2.1.0",      "2.1.1",        "10.0.0"};
  // Comparing every pair, the diagonal included, against i <=> j means the list's index order is
  // the expected order, and each version must equal itself.
  for (std::size_t i = 0; i < ascending.size(); ++i)
    for (std::size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(compare_versions(v(ascending[i]), v(ascending[j])), i <=> j) << ascending[i] << " vs " << ascending[j];
  // Precedence ignores build metadata, compares numeric identifiers as numbers (2 below 10), and
  // ranks an alphanumeric identifier above a numeric one (z above 10).
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-2"), v("1.0.0-10")), std::strong_ordering::less);
  EXPECT_EQ(compare_precedence(v("1.0.0-z"), v("1.0.0-10")), std::strong_ordering::greater);
}

// Where precedence is equal, compare_versions still orders by build metadata: none sorts below
// some, and "+1" sorts above "+01".
TEST(SemVer, BuildMetadataBreaksTies) {
  struct Case {
    const char *a, *b;
    std::strong_ordering want;
  };
  for (auto c : std::vector<Case>{{"0.1.7", "0.1.7+1", std::strong_ordering::less},
                                  {"0.1.7+2", "0.1.7+10", std::strong_ordering::less},
                                  {"0.1.7+a", "0.1.7+1", std::strong_ordering::greater},
                                  {"0.1.7+a", "0.1.7+a.1", std::strong_ordering::less},
                                  {"0.1.7+b", "0.1.7+a.1", std::strong_ordering::greater},
                                  {"0.1.7+a", "0.1.7+a", std::strong_ordering::equal},
                                  {"0.1.7+1", "0.1.7+01", std::strong_ordering::greater},
                                  {"0.1.8-rc.1+z", "0.1.8", std::strong_ordering::less}}) {
    EXPECT_EQ(compare_versions(v(c.a), v(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the answer: for want less, 0 <=> -1 gives greater.
    EXPECT_EQ(compare_versions(v(c.b), v(c.a)), 0 <=> (c.want < 0 ? -1 : c.want > 0 ? 1 : 0)) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace wemlo::desktop
