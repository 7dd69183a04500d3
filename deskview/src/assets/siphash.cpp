// SipHash-1-3 with the 128-bit output: one compression round per block and three finalisation
// rounds, the variant the asset table's perfect hash is built on.
#include <bit>
#include <cstring>

#include "deskview/assets.h"

namespace deskview {
namespace {

// The four 64-bit lanes of SipHash; round() is one SipRound of additions, rotations and xors, with
// rotation counts fixed by the algorithm.
struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per 64-bit message word: the word goes into v3 before the round and into
  // v0 after it.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  // Three finalisation rounds, then all four lanes folded into one 64-bit half; called twice, with
  // different markers, for the two halves.
  std::uint64_t finish_half() {
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The loop starts at p[7] and shifts it up, so p[0] ends in the lowest byte.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;

  const std::size_t size = data.size();
  const std::uint8_t* p = data.data();
  // Example: 13 bytes give whole = 8, one full word, with 5 bytes left over.
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(p + i));

  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it; an empty input still gets this one word.
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  for (std::size_t i = whole; i < size; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.compress(last);

  s.v2 ^= 0xee;
  const std::uint64_t first = s.finish_half();
  s.v1 ^= 0xdd;
  const std::uint64_t second = s.finish_half();
  return {first, second};
}

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash13_128(
      k0, k1, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::uint32_t perfect_hash_slot(std::span<const DisplacementPair> pairs, std::uint64_t key,
                                std::size_t entry_count, std::string_view path) {
  const SipHash128 h = siphash13_128(0, key, path);
  const auto g = static_cast<std::uint32_t>(h.first >> 32);
  const auto f1 = static_cast<std::uint32_t>(h.first);
  const auto f2 = static_cast<std::uint32_t>(h.second);
  const DisplacementPair& d = pairs[g % pairs.size()];
  // Unsigned 32-bit arithmetic wraps, which is the modulo 2^32 the layout is defined with.
  const std::uint32_t index = d.d2 + f1 * d.d1 + f2;
  // pairs and entry_count are divisors, so both must be non-zero. Example: d1 = 3, d2 = 5, f1 = 2
  // and f2 = 7 give 5 + 6 + 7 = 18, then 18 % entry_count.
  return static_cast<std::uint32_t>(index % entry_count);
}

}  // namespace deskview
