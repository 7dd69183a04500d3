#pragma once
// Hash-and-displace layout of a minimal perfect hash, in the form the run-time lookup reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskview/assets.h"

namespace deskview::asset_pack {

struct PerfectHashLayout {
  std::uint64_t key = 0;
  std::vector<DisplacementPair> pairs;  // ceil(N / 5) of them; none for an empty map
  std::vector<std::size_t> slot_of;     // slot_of[i]: the slot of keys[i]
};

// Searches hash keys in a fixed sequence, so the same paths always give the same layout.
std::optional<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace deskview::asset_pack
