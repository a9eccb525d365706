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

TEST(U64Map, KeysSharingAHomeStayApartAndGrowthKeepsThem) {
  // Multiples of 2^40 all mix to the same high bits in a small table: one long run
  // of colliding keys, which growth spreads again.
  U64Map map;
  for (std::uint32_t i = 0; i < 5000; ++i) map.insert(std::uint64_t{i} << 40, i);
  EXPECT_EQ(map.size(), 5000u);
  for (std::uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(map.find(std::uint64_t{i} << 40), i);
  EXPECT_EQ(map.find(std::uint64_t{5000} << 40), std::nullopt);
  EXPECT_EQ(map.replaced(), 0u);
  // Filled to at most 4/5, grown by half: never more than about twice the entries.
  EXPECT_GE(map.bytes(), 5000 * U64Map::SLOT_BYTES * 5 / 4);
  EXPECT_LE(map.bytes(), 5000 * U64Map::SLOT_BYTES * 5 / 4 * 3 / 2 + U64Map::SLOT_BYTES);
}

TEST(U64Map, ExactBelowItsLimit) {
  U64Map map(1u << 16);
  for (std::uint32_t i = 0; i < 40000; ++i) map.insert(i * 7919ull, i);
  EXPECT_EQ(map.replaced(), 0u);
  for (std::uint32_t i = 0; i < 40000; ++i) ASSERT_EQ(map.find(i * 7919ull), i);
}

TEST(U64Map, AtItsLimitNewKeysReplaceStaleOnes) {
  constexpr std::size_t LIMIT = 4096;
  U64Map map(LIMIT);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> keys;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    keys.push_back(random());
    map.insert(keys.back(), i);
    if (i % 1000 == 0) {
      // A present key is overwritten in place, never replaced.
      const std::uint64_t replaced = map.replaced();
      map.insert(keys.back(), i);
      ASSERT_EQ(map.replaced(), replaced);
    }
  }
  EXPECT_EQ(map.bytes(), LIMIT * U64Map::SLOT_BYTES);
  EXPECT_EQ(map.size(), LIMIT * 4 / 5);
  EXPECT_EQ(map.replaced(), 200000 - map.size());

  // Every entry left is reachable and holds the value last inserted for its key;
  // the recent keys are nearly all there, the old ones thin out with age but some
  // stay.
  std::size_t recent = 0, middle = 0, old = 0;
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const auto found = map.find(keys[i]);
    if (!found) continue;
    ASSERT_EQ(*found, i);
    if (i >= 200000 - 500) {
      ++recent;
    } else if (i >= 100000 && i < 150000) {
      ++middle;
    } else if (i < 50000) {
      ++old;
    }
  }
  EXPECT_GE(recent, 490u);
  EXPECT_GT(middle, 0u);
  EXPECT_GT(old, 0u);
  EXPECT_LT(old, middle);
  EXPECT_LT(middle, 10 * recent);
}

TEST(U64Map, ReplacementDependsOnlyOnTheInserts) {
  // Two maps fed alike end alike, entry for entry.
  U64Map a(2048), b(2048);
  for (std::uint32_t i = 0; i < 50000; ++i) {
    a.insert(i * 0x12345ull, i);
    b.insert(i * 0x12345ull, i);
  }
  for (std::uint32_t i = 0; i < 50000; ++i) ASSERT_EQ(a.find(i * 0x12345ull), b.find(i * 0x12345ull));
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

TEST(U64Map, ALargeBoundedMapFillsEachShardToItsPart) {
  // Large enough to be split into shards, each bounded by its share of the limit.
  constexpr std::size_t LIMIT = U64Map::SHARDED_SLOTS + 5;
  U64Map map(LIMIT);
  constexpr std::uint32_t KEYS = LIMIT;
  for (std::uint32_t i = 0; i < KEYS; ++i) map.insert(i * 0x9e37ull + 11, i);
  EXPECT_EQ(map.bytes(), LIMIT * U64Map::SLOT_BYTES);
  EXPECT_LE(map.size(), LIMIT * 4 / 5);
  EXPECT_GE(map.size(), LIMIT * 4 / 5 - U64Map::SHARDS);
  EXPECT_EQ(map.replaced(), KEYS - map.size());
  std::size_t recent = 0;
  for (std::uint32_t i = 0; i < KEYS; ++i) {
    const auto found = map.find(i * 0x9e37ull + 11);
    if (!found) continue;
    ASSERT_EQ(*found, i);
    recent += i >= KEYS - 1000;
  }
  EXPECT_GE(recent, 990u);
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

TEST(U64Map, ReserveMakesRoomOnceAndKeepsEveryEntry) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{4096}, U64Map::SHARDED_SLOTS}) {
    SCOPED_TRACE(limit);
    U64Map map = limit == 0 ? U64Map() : U64Map(limit);
    for (std::uint32_t i = 0; i < 1000; ++i) map.insert(i * 31ull, i);
    map.reserve(3000);
    const std::size_t reserved = map.bytes();
    EXPECT_GE(reserved, std::min<std::size_t>(limit == 0 ? SIZE_MAX : limit, 3000 * 5 / 4) * U64Map::SLOT_BYTES);
    if (limit != 0) {
      EXPECT_LE(reserved, limit * U64Map::SLOT_BYTES);
    }
    for (std::uint32_t i = 1000; i < 3000; ++i) map.insert(i * 31ull, i);
    if (limit != 4096) {
      EXPECT_EQ(map.bytes(), reserved) << "no growth after the reserve";
    }
    map.reserve(10);  // never shrinks
    EXPECT_GE(map.bytes(), reserved);
    for (std::uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(map.find(i * 31ull), i);
  }
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

TEST(U64Map, AnEmptyMapReservedForManyEntriesStaysExactAndWithinItsLimit) {
  // Reserved while empty, the map picks its shards for the size; past the limit
  // it replaces entries as any bounded map does.
  constexpr std::size_t LIMIT = U64Map::SHARDED_SLOTS * 4;
  U64Map map(LIMIT);
  map.reserve(LIMIT);
  EXPECT_EQ(map.bytes(), LIMIT * U64Map::SLOT_BYTES);
  constexpr std::uint32_t KEYS = LIMIT * 4 / 5 - U64Map::SHARDS;
  for (std::uint32_t i = 0; i < KEYS; ++i) map.insert(i * 0x51ull + 3, i);
  EXPECT_EQ(map.replaced(), 0u);
  for (std::uint32_t i = 0; i < KEYS; ++i) ASSERT_EQ(map.find(i * 0x51ull + 3), i);
  for (std::uint32_t i = KEYS; i < 2 * KEYS; ++i) map.insert(i * 0x51ull + 3, i);
  EXPECT_EQ(map.bytes(), LIMIT * U64Map::SLOT_BYTES);
  EXPECT_LE(map.size(), LIMIT * 4 / 5);
  EXPECT_EQ(map.find((2 * KEYS - 1) * 0x51ull + 3), 2 * KEYS - 1);
}

}  // namespace
}  // namespace kelp
