// Ill-formed UTF-8 made valid: one U+FFFD for each maximal ill-formed subpart, the way browsers
// and ICU read it, whether the text is kept as UTF-8 or walked as scalar values.
#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "deskview/utf8.h"

namespace deskview {
namespace {

struct Row {
  std::string bytes;
  std::string valid;
  std::u32string scalars;
};

TEST(Utf8Test, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Row> rows = {
      {"", "", U""},
      {"plain", "plain", U"plain"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", U"\u20AC \U0001F600 \uFFFD"},
      {"a\xFFz", "a" + fffd + "z", U"a\uFFFDz"},
      // A sequence cut short is one subpart, not one per byte.
      {"\xE2\x82", fffd, U"\uFFFD"},
      {"\xF0\x9F\x98", fffd, U"\uFFFD"},
      {"\xE2\x82" "A", fffd + "A", U"\uFFFDA"},
      // A byte that cannot follow the lead ends the subpart and is read again on its own.
      {"\xE2\xC3\xA9", fffd + "\xC3\xA9", U"\uFFFD\u00E9"},
      // Overlong forms, surrogates and values above U+10FFFF fail at their second byte.
      {"\xC0\xAF", fffd + fffd, U"\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", fffd + fffd + fffd, U"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", fffd + fffd + fffd, U"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF5\x80", fffd + fffd, U"\uFFFD\uFFFD"},
      // The example of the Unicode standard (its table of U+FFFD substitution).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d", U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    EXPECT_EQ(to_valid_utf8(row.bytes), row.valid);
    EXPECT_EQ(utf8_scalars(row.bytes), row.scalars);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.bytes == row.valid);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(row.bytes)));
  }
}

// ICU as the oracle over every string of four bytes from the bytes where the rules change.
TEST(Utf8Test, ReadsAsIcuDoes) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::string bytes(4, '\0');
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        for (unsigned char d : edges) {
          bytes = {char(a), char(b), char(c), char(d)};
          std::u32string expected;
          const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
          for (int32_t i = 0; i < 4;) {
            UChar32 scalar;
            U8_NEXT(s, i, 4, scalar);
            expected.push_back(scalar < 0 ? U'\uFFFD' : char32_t(scalar));
          }
          ASSERT_EQ(utf8_scalars(bytes), expected) << ::testing::PrintToString(bytes);
        }
}

}  // namespace
}  // namespace deskview
