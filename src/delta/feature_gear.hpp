// The gear table of the feature hash (internal to the delta library; its tests
// check the table against known values).
#pragma once

#include <array>
#include <cstdint>

namespace kelp::delta::detail {

// splitmix64's output mix.
constexpr std::uint64_t splitmix_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

inline constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15;

// Outputs 1 to 256 of splitmix64 seeded with the golden ratio: entry i is the mix
// of (i + 2) times the golden ratio.
inline constexpr std::array<std::uint64_t, 256> FEATURE_GEAR = [] {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = splitmix_mix((i + 2) * GOLDEN);
  return table;
}();

}  // namespace kelp::delta::detail
