// SipHash-1-3 (128-bit output) checked against OpenSSL's independent SipHash, which takes the
// round counts as parameters.
#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "deskview/assets.h"

namespace {

// Reference hash: OpenSSL's SIPHASH MAC set to one compression round, three finalisation rounds
// and a 16-byte output.
std::array<std::uint8_t, 16> openssl_siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                  const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, 16> key{};
  // Packs k0 and then k1 into the key little-endian: k0 = 0x0102 gives key[0] = 0x02 and key[1] =
  // 0x01.
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(k0 >> (8 * i));
    key[8 + i] = static_cast<std::uint8_t>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 16;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, 16> out{};
  std::size_t written = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &written, out.size()), 1);
  EXPECT_EQ(written, 16u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// Lays the pair out in the same little-endian byte order, first and then second, so both results
// compare as 16 bytes.
std::array<std::uint8_t, 16> bytes_of(deskview::SipHash128 h) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(h.first >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.second >> (8 * i));
  }
  return out;
}

TEST(SipHash13, MatchesOpenSslForEveryTailLength) {
  // A fixed seed makes every run hash the same inputs.
  std::mt19937_64 random(20240611);
  // Lengths around the 8-byte block size exercise every tail length and the length byte.
  for (std::size_t length = 0; length <= 70; ++length) {
    // Three key shapes: both halves zero, only the second random, and both random.
    for (const auto& [k0, k1] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                 {0, random()},
                                 {random(), random()}}) {
      std::vector<std::uint8_t> data(length);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      SCOPED_TRACE("length " + std::to_string(length));
      const auto want = openssl_siphash13_128(k0, k1, data);
      EXPECT_EQ(bytes_of(deskview::siphash13_128(k0, k1, data)), want);
      // The string_view overload must give the same result for the same bytes.
      const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      EXPECT_EQ(bytes_of(deskview::siphash13_128(k0, k1, text)), want);
    }
  }
}

}  // namespace
