/*
 * Builds a minimal perfect hash by hash-and-displace. Each key's siphash13_128 output is split
 * into a bucket hash g and two slot hashes f1 and f2, and the keys are grouped into ceil(N/5)
 * buckets. Each bucket, largest first, takes the first displacement pair (d1, d2) that sends all
 * its keys to free, distinct slots among the N. build_perfect_hash retries try_key with hash keys
 * drawn from a fixed splitmix64 sequence until one fits, so the same paths always give the same
 * layout.
 */
#include "perfect_hash.h"

#include <algorithm>
#include <numeric>

namespace deskview::asset_pack {
namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Hashes {
  std::uint32_t g, f1, f2;
};

// The sum wraps in 32 bits before the modulo, so a lookup must compute it the same way to land on
// the same slot.
std::uint32_t slot(const Hashes& h, DisplacementPair d, std::size_t n) {
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(d.d2 + h.f1 * d.d1 + h.f2) % n);
}

std::optional<PerfectHashLayout> try_key(const std::vector<std::string>& keys, std::uint64_t key) {
  const std::size_t n = keys.size();
  // This is ceil(n/5): for example, n = 12 gives 3 buckets.
  const std::size_t d = (n + 4) / 5;
  std::vector<Hashes> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SipHash128 h = siphash13_128(0, key, keys[i]);
    hashes[i] = {static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
                 static_cast<std::uint32_t>(h.second)};
  }
  std::vector<std::vector<std::size_t>> buckets(d);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % d].push_back(i);
  std::vector<std::size_t> order(d);
  std::iota(order.begin(), order.end(), 0);
  // Largest buckets first, while most slots are free; ties by index keep the build reproducible.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() != buckets[b].size() ? buckets[a].size() > buckets[b].size() : a < b;
  });

  PerfectHashLayout layout;
  layout.key = key;
  layout.pairs.assign(d, DisplacementPair{0, 0});
  layout.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint32_t> trial;
  for (std::size_t b : order) {
    const std::vector<std::size_t>& bucket = buckets[b];
    // Buckets are sorted by size, so the first empty one means every later one is empty too; their
    // pairs stay {0, 0}.
    if (bucket.empty()) break;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        trial.clear();
        bool fits = true;
        for (std::size_t i : bucket) {
          const std::uint32_t s = slot(hashes[i], {d1, d2}, n);
          // Besides the slots taken earlier, this checks the bucket's own earlier keys, since two
          // keys of one bucket may hash to the same slot.
          if (taken[s] || std::find(trial.begin(), trial.end(), s) != trial.end()) {
            fits = false;
            break;
          }
          trial.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < bucket.size(); ++k) {
          taken[trial[k]] = true;
          layout.slot_of[bucket[k]] = trial[k];
        }
        layout.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    // If one bucket fits under no pair among the n*n tried, the whole hash key is rejected and the
    // caller tries the next.
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys) {
  // With no keys the layout has key 0, no pairs and no slots.
  if (keys.empty()) return PerfectHashLayout{};
  std::uint64_t state = 0x5745'4D4C'4F41'5353ULL;
  // After 1000 failed hash keys the result is nullopt, which asset-pack reports as an error.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto layout = try_key(keys, splitmix64(state))) return layout;
  }
  return std::nullopt;
}

}  // namespace deskview::asset_pack
