#include "create/chunk_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "create/chunk_sources.hpp"
#include "support/blake3.hpp"

namespace kelp::create {
namespace {

Digest id_of(std::uint32_t n) {
  const auto bytes = std::as_bytes(std::span(&n, 1));
  return blake3(Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Enough chunks for the dedup map to build itself again many times over.
constexpr std::uint32_t CHUNKS = 30'000;

TEST(ChunkTable, FindsEveryChunkAcrossGrowthAndNothingElse) {
  ChunkSources sources;
  ChunkTable table(sources);
  for (std::uint32_t n = 0; n < CHUNKS; ++n) {
    ASSERT_EQ(table.add(id_of(n), {.plain_len = 1}).value(), n);
    // Checked as it grows, so a rebuild that drops or misplaces a chunk shows.
    if (n % 997 == 0) {
      for (std::uint32_t m = 0; m <= n; m += 61) ASSERT_EQ(table.find(id_of(m)), m) << "after " << n;
    }
  }
  for (std::uint32_t n = 0; n < CHUNKS; ++n) ASSERT_EQ(table.find(id_of(n)), n);
  for (std::uint32_t n = CHUNKS; n < CHUNKS + 1000; ++n) ASSERT_EQ(table.find(id_of(n)), std::nullopt);
}

TEST(ChunkTable, OfTwoChunksWithOneIdTheLowerIsFound) {
  // Chunks taken over from an archive may repeat an id; the first stays the one
  // found however often the map grows after it.
  ChunkSources sources;
  ChunkTable table(sources);
  ASSERT_TRUE(table.add(id_of(7), {.plain_len = 1}));
  ASSERT_TRUE(table.add(id_of(7), {.plain_len = 1}));
  for (std::uint32_t n = 100; n < 100 + CHUNKS; ++n) ASSERT_TRUE(table.add(id_of(n), {.plain_len = 1}));
  EXPECT_EQ(table.find(id_of(7)), 0u);
}

TEST(ChunkTable, EachChunkKeepsItsPackInTheTableAndTheIndex) {
  // Packs of one chunk, of many, and numbers skipped (packs that hold no chunk).
  const std::vector<std::uint32_t> chunks_in_pack = {1, 5, 0, 3000, 1, 0, 0, 17, 2};
  ChunkSources sources;
  ChunkTable table(sources);
  std::vector<std::uint32_t> pack_of_chunk;
  for (std::uint32_t pack = 0; pack < chunks_in_pack.size(); ++pack) {
    for (std::uint32_t i = 0; i < chunks_in_pack[pack]; ++i) {
      const auto n = static_cast<std::uint32_t>(pack_of_chunk.size());
      ASSERT_TRUE(table.add(id_of(n), {.pack = pack, .stored_len = n + 1, .plain_len = 1}));
      pack_of_chunk.push_back(pack);
    }
  }
  for (std::uint32_t n = 0; n < pack_of_chunk.size(); ++n) ASSERT_EQ(table.chunk(n).pack, pack_of_chunk[n]) << n;

  IndexBuilder index;
  table.add_chunks_to(index);
  const archive::DiskIndex& built = index.assembled();
  ASSERT_EQ(built.chunk_sizes.size(), pack_of_chunk.size());
  for (std::uint32_t n = 0; n < pack_of_chunk.size(); ++n) ASSERT_EQ(built.chunk_sizes[n], n + 1);
  EXPECT_EQ(built.pack_chunk_counts, chunks_in_pack);
}

}  // namespace
}  // namespace kelp::create
