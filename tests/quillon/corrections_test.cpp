/*
 * Checks the coding of mispredictions at two levels: a signed difference folded into one unsigned
 * number and back, and streams of such numbers pushed into a writer by kind, finished into bytes
 * and read back. The reader must be asked for kinds in the order they were pushed to get the same
 * values.
 */
#include "quillon/corrections.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace kelp::quillon {
namespace {

TEST(SignedDifference, OddRaisesEvenLowersZeroKeeps) {
  struct Case {
    std::uint32_t actual;
    std::uint32_t predicted;
    std::uint32_t coded;
  };
  // A raise by d is coded 2d + 1 and a lowering by d is 2d: 258 against 3 is a raise of 255, so
  // 511.
  const Case cases[] = {{5, 5, 0}, {6, 5, 3}, {4, 5, 2}, {0, 2, 4}, {258, 3, 511}};
  for (const Case& c : cases) {
    EXPECT_EQ(signed_difference(c.actual, c.predicted), c.coded);
    std::uint32_t back = 0;
    ASSERT_TRUE(apply_difference(c.predicted, c.coded, back));
    EXPECT_EQ(back, c.actual);
  }
  std::uint32_t ignored = 0;
  // Both results would leave the unsigned 32-bit range, so the call must return false instead of
  // wrapping.
  EXPECT_FALSE(apply_difference(1, 4, ignored)) << "lowering 1 by 2";
  EXPECT_FALSE(apply_difference(0xFFFFFFFF, 3, ignored)) << "raising past 32 bits";
}

// Values of several kinds interleaved, mostly zeros, as a walk produces them.
std::vector<std::pair<Kind, std::uint32_t>> walk_like(std::size_t n, std::uint64_t seed) {
  // Hlit must stay out of this list, because the read-back test uses it as the kind never written.
  const Kind kinds[] = {Kind::LiteralProposed, Kind::ReferenceProposed, Kind::Length, Kind::Distance, Kind::Final};
  std::mt19937_64 random(seed);
  std::vector<std::pair<Kind, std::uint32_t>> values;
  for (std::size_t i = 0; i < n; ++i) {
    const Kind kind = kinds[random() % std::size(kinds)];
    const std::uint32_t value = random() % 50 == 0 ? static_cast<std::uint32_t>(random() % 1000 + 1) : 0;
    values.emplace_back(kind, value);
  }
  return values;
}

TEST(Corrections, ReadBackInTheOrderTheyWereWritten) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const auto values = walk_like(20000, seed);
    CorrectionWriter writer;
    for (const auto& [kind, value] : values) writer.push(kind, value);
    const std::vector<std::uint8_t> coded = std::move(writer).finish();
    CorrectionReader reader(coded);
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(reader.next(values[i].first), values[i].second) << "value " << i << " seed " << seed;
    // Kinds never written read as zeros.
    EXPECT_EQ(reader.next(Kind::Hlit), 0u);
  }
}

TEST(Corrections, APieceWithoutMispredictionsCostsAFewBytes) {
  CorrectionWriter writer;
  for (int i = 0; i < 100000; ++i) {
    writer.push(Kind::LiteralProposed, 0);
    writer.push(Kind::Length, 0);
  }
  const std::vector<std::uint8_t> coded = std::move(writer).finish();
  // The bound covers 200000 pushed zeros, so the size cannot grow by even a bit per value.
  EXPECT_LE(coded.size(), 8u);
  CorrectionReader reader(coded);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(reader.next(Kind::Length), 0u);
}

}  // namespace
}  // namespace kelp::quillon
