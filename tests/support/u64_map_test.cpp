/*
 * Checks the map against std::unordered_map by making the same 200,000 insertions in both, then
 * comparing sizes, stored values and lookups of missing keys.
 */
#include "support/u64_map.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace kelp {
namespace {

TEST(U64Map, AgreesWithAStandardMapThroughGrowth) {
  U64Map map;
  std::unordered_map<std::uint64_t, std::uint32_t> expected;
  EXPECT_EQ(map.find(0), std::nullopt);
  std::mt19937_64 random(1);
  for (std::uint32_t i = 0; i < 200000; ++i) {
    // Small keys (0 among them), sequential ones and repeats, which overwrite.
    const std::uint64_t key = i % 3 == 0 ? random() % 1000 : i % 3 == 1 ? i : random();
    map.insert(key, i);
    expected[key] = i;
  }
  EXPECT_EQ(map.size(), expected.size());
  for (const auto& [key, value] : expected) ASSERT_EQ(map.find(key), value) << key;
  // Small and sequential keys stay far below 2^40, and a random 64-bit key is very unlikely to
  // land in this range.
  for (std::uint64_t probe = 1ull << 40; probe < (1ull << 40) + 1000; ++probe) EXPECT_EQ(map.find(probe), std::nullopt);
}

}  // namespace
}  // namespace kelp
