#include "support/fastcdc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::random_bytes;

struct Bounds {
  std::uint32_t min, avg, max;
};

std::ostream& operator<<(std::ostream& out, const Bounds& b) {
  return out << b.min << "/" << b.avg << "/" << b.max;
}

// The create defaults (average 16 KiB), the smallest average the options allow,
// the smallest minimum the chunker takes, and an average that is not a power of two
// at an odd distance from the minimum (bytes are hashed in pairs from the minimum).
constexpr Bounds SETTINGS[] = {{4096, 16384, 65536}, {512, 2048, 8192}, {64, 256, 1024}, {751, 3000, 12000}};

FastCdc chunker(const Bounds& b) { return FastCdc(b.min, b.avg, b.max); }

std::vector<std::uint32_t> split(const FastCdc& cdc, Bytes data) {
  std::vector<std::uint32_t> lengths;
  cdc.split(data, lengths);
  return lengths;
}

// Where each chunk but the first starts.
std::vector<std::size_t> cut_offsets(const std::vector<std::uint32_t>& lengths) {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) offsets.push_back(at += lengths[i]);
  return offsets;
}

const ByteVector& random_input() {
  static const ByteVector data = random_bytes(4 << 20, 20);
  return data;
}

TEST(FastCdc, ChunksCoverTheInputWithinTheBounds) {
  const auto& data = random_input();
  for (const auto& bounds : SETTINGS) {
    const auto lengths = split(chunker(bounds), data);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), data.size()) << bounds;
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      ASSERT_GE(lengths[i], bounds.min) << bounds << " chunk " << i;
      ASSERT_LE(lengths[i], bounds.max) << bounds << " chunk " << i;
    }
    EXPECT_GE(lengths.back(), 1u) << bounds;
    EXPECT_LE(lengths.back(), bounds.max) << bounds;
  }
}

TEST(FastCdc, MeanChunkOnRandomDataIsNearTheAverage) {
  const auto& data = random_input();
  for (const auto& bounds : SETTINGS) {
    const auto lengths = split(chunker(bounds), data);
    const double mean = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
    EXPECT_GT(mean, bounds.avg / 2.0) << bounds;
    EXPECT_LT(mean, bounds.avg * 2.0) << bounds;
  }
}

TEST(FastCdc, ContentWithoutCutPointsIsCutAtTheMaximum) {
  for (const auto& bounds : SETTINGS) {
    const ByteVector zeros(3 * std::size_t{bounds.max} + 5, 0);
    const std::vector<std::uint32_t> expected = {bounds.max, bounds.max, bounds.max, 5};
    EXPECT_EQ(split(chunker(bounds), zeros), expected) << bounds;
  }
}

TEST(FastCdc, EqualBoundsGiveFixedChunks) {
  const auto data = random_bytes(1000, 1);
  std::vector<std::uint32_t> expected(15, 64);
  expected.push_back(40);
  EXPECT_EQ(split(FastCdc(64, 64, 64), data), expected);
}

TEST(FastCdc, EmptyAndShortInputsAreOneChunk) {
  const FastCdc cdc(4096, 16384, 65536);
  const auto data = random_bytes(4096, 2);
  EXPECT_EQ(cdc.cut({}), 0u);
  std::vector<std::uint32_t> lengths = {7};
  cdc.split({}, lengths);
  EXPECT_EQ(lengths, std::vector<std::uint32_t>{7});
  for (const std::uint32_t size : {1u, 63u, 4095u, 4096u}) {
    const Bytes input(data.data(), size);
    EXPECT_EQ(cdc.cut(input), size);
    cdc.split(input, lengths);
    EXPECT_EQ(lengths.back(), size);
  }
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{7, 1, 63, 4095, 4096}));
}

TEST(FastCdc, SameContentSameCuts) {
  const auto& data = random_input();
  const ByteVector copy = data;
  for (const auto& bounds : SETTINGS) {
    const auto lengths = split(chunker(bounds), data);
    EXPECT_EQ(split(chunker(bounds), copy), lengths) << bounds;
    EXPECT_EQ(chunker(bounds).cut(data), lengths.front()) << bounds;
  }
}

// A cut depends only on the bytes before it. Starting a chunk a few bytes later
// (odd and even shifts, as bytes go in pairs) tests every length on the way with
// the same mask as before or a stricter one, so it finds the same cut; only a cut
// that moves from the loose side of the average to the strict side may be lost.
TEST(FastCdc, CutDependsOnlyOnTheBytesBeforeIt) {
  const Bytes data = random_input();
  for (const auto& bounds : SETTINGS) {
    const FastCdc cdc = chunker(bounds);
    const auto lengths = split(cdc, data);
    std::size_t start = 0;
    std::size_t checked = 0;
    for (std::size_t i = 0; i + 1 < lengths.size(); start += lengths[i++]) {
      const std::uint32_t length = lengths[i];
      if (length == bounds.max) continue;  // cut by the bound, not by the content
      for (std::uint32_t shift = 1; shift <= 3 && length - shift >= bounds.min; ++shift) {
        if (length >= bounds.avg && length - shift < bounds.avg) continue;
        ASSERT_EQ(cdc.cut(data.subspan(start + shift)), length - shift) << bounds << " at " << start;
        ++checked;
      }
    }
    EXPECT_GT(checked, 0u) << bounds;
  }
}

TEST(FastCdc, InsertedBytesMoveOnlyNearbyCuts) {
  const auto& data = random_input();
  for (const auto& bounds : SETTINGS) {
    const FastCdc cdc = chunker(bounds);
    const auto before = cut_offsets(split(cdc, data));
    for (const std::size_t at : {std::size_t{1000}, data.size() / 2 + 12345}) {
      for (const std::size_t inserted : {1u, 2u, 3u, 100u}) {
        ByteVector edited = data;
        const auto extra = random_bytes(inserted, at + inserted);
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        const auto after = cut_offsets(split(cdc, edited));
        std::size_t later = 0, kept = 0;
        for (const std::size_t offset : before) {
          if (offset < at) {
            EXPECT_TRUE(std::ranges::binary_search(after, offset)) << bounds << " cut " << offset;
          } else {
            ++later;
            kept += std::ranges::binary_search(after, offset + inserted) ? 1 : 0;
          }
        }
        EXPECT_GE(kept * 10, later * 9) << bounds << ": " << inserted << " bytes at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kelp
