/*
 * Checks incremental SHA-256 hashing: start opens a hash, update takes byte spans in any split,
 * and finish yields the Digest once, after which both update and finish fail. hex renders a digest
 * in lowercase for comparison with the standard vectors.
 */
#include "deskview/os/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace deskview::os {
namespace {

std::string hex(const Sha256::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The high nibble is written first, so byte 0xba becomes "ba".
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // This views the characters as bytes without copying, so the span lives only as long as text
  // does.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The FIPS 180-2 examples, fed whole and in uneven pieces.
TEST(Win32Sha256, StandardExamples) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    // size+1 feeds the input in one call (and no call at all for the empty input), 7 cuts across
    // 64-byte blocks, and 65536 splits a million bytes into 16 pieces whose last holds 1000000 −
    // 15 × 65536 = 16960 bytes.
    for (std::size_t piece : {c.input.size() + 1, std::size_t{7}, std::size_t{65536}}) {
      auto sha = Sha256::start();
      ASSERT_TRUE(sha.has_value()) << sha.error();
      for (std::size_t at = 0; at < c.input.size(); at += piece)
        ASSERT_TRUE(sha->update(bytes_of(std::string_view(c.input).substr(at, piece))).has_value());
      const auto digest = sha->finish();
      ASSERT_TRUE(digest.has_value()) << digest.error();
      EXPECT_EQ(hex(*digest), c.digest);
    }
  }
}

TEST(Win32Sha256, ASpentDigestRefusesMore) {
  auto sha = Sha256::start();
  ASSERT_TRUE(sha.has_value());
  ASSERT_TRUE(sha->finish().has_value());
  // Once finished, the hash refuses any further input as well as a second finish.
  EXPECT_FALSE(sha->update(bytes_of("more")).has_value());
  EXPECT_FALSE(sha->finish().has_value());
}

}  // namespace
}  // namespace deskview::os
