// Base64 both ways: the vectors of RFC 4648, every length around the three-byte groups, and text
// as an engine sends it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deskview/base64.h"

namespace deskview {
namespace {

// Copies the characters as bytes so decoded output compares as a vector.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : rows) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    // base64_size must predict the padded length, e.g. 4 plain bytes give 8 characters.
    EXPECT_EQ(base64_encode(bytes_of(plain)).size(), base64_size(plain.size()));
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain));
  }
}

TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  std::vector<std::uint8_t> all;
  for (int length = 0; length <= 300; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    // Since 7 is odd, the first 256 steps give every byte value once; lengths 0 to 300 cover each
    // remainder modulo 3 many times.
    all.push_back(static_cast<std::uint8_t>(length * 7 + 3));
  }
}

TEST(Base64Test, DecodingPassesOverWhatIsNotInTheAlphabet) {
  // CR, LF and spaces are skipped rather than rejected.
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy"), bytes_of("foobar"));
  EXPECT_EQ(base64_decode("Zm 9v Yg =="), bytes_of("foob"));
}

}  // namespace
}  // namespace deskview
