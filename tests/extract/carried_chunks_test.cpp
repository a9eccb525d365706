/*
 * Decodes an archive batch by batch while a CarriedChunks holds on to chunks that later batches
 * need as dictionaries. Each batch is decoded with settings that point at the carrier, compared
 * with the builder's plain bytes, and then offered to take_from(). Afterwards find() shows which
 * chunks the budget let through.
 */
#include "extract/carried_chunks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "extract/decode_batch.hpp"
#include "extract_fixture.hpp"

namespace kelp::extract {
namespace {

using testing::every_form;
using testing::opened;
using testing::outcome;
using testing::TempDir;

ByteVector copy_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

TEST(CarriedChunks, CarriesTheDictionariesOfLaterBatchesWithinTheBudget) {
  // One batch per pack. Chunk 7's base is chunk 0 (pack 0); chunk 8's dictionary
  // is chunks 2 (pack 0), 4 and 3 (pack 1); chunk 10's base is chunk 5 (pack 2);
  // chunk 11's dictionary is chunks 2 and 1 (pack 0). Chunk 0 is 20,000 bytes.
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::vector<std::uint32_t> carried;
  };
  // 20000 is exactly chunk 0's length, so a chunk that just fills the budget is still carried and
  // no other fits beside it.
  const std::vector<Case> cases = {
      {"no budget", 0, {}},
      {"room for chunk 7's base only", 20000, {0}},
      {"room for all", 1 << 20, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const testing::ArchiveBuilder builder = every_form();
    const archive::Archive archive = opened(builder, dir);
    std::vector<Digest> digests(archive.chunk_count());
    const std::vector<Batch> batches = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    CarriedChunks carried(archive, batches, c.budget);
    // The keep limit of 0 leaves no delta chunk stored in the batch, so chunk() decodes it again.
    // The settings hold a pointer to the carrier and so see what each earlier batch added.
    const DecodeSettings settings{digests, 0, nullptr, false, &carried};
    for (const Batch& range : batches) {
      const auto batch = decode_batch(archive, range, settings);
      ASSERT_TRUE(batch) << outcome(batch) << " " << c.name;
      for (std::uint32_t n = batch->first_chunk(); n < batch->end_chunk(); ++n) {
        const auto chunk = batch->chunk(n);
        ASSERT_TRUE(chunk) << outcome(chunk) << " " << c.name << " chunk " << n;
        EXPECT_EQ(copy_of(chunk->bytes()), builder.plain_of(n)) << c.name << " chunk " << n;
      }
      // Must run while the batch is alive and before the next one is decoded, which may need these
      // chunks.
      ASSERT_TRUE(carried.take_from(*batch)) << c.name;
    }
    for (std::uint32_t n = 0; n < archive.chunk_count(); ++n) {
      EXPECT_EQ(digests[n], blake3(builder.plain_of(n))) << c.name << " chunk " << n;
      // Carried chunks stay after their last use: chunk 0 serves only pack 2 but is still found
      // after pack 3.
      const std::optional<Bytes> kept = carried.find(n);
      const bool expected = std::ranges::find(c.carried, n) != c.carried.end();
      ASSERT_EQ(kept.has_value(), expected) << c.name << " chunk " << n;
      if (kept) {
        EXPECT_EQ(copy_of(*kept), builder.plain_of(n)) << c.name << " chunk " << n;
      }
    }
  }
}

TEST(CarriedChunks, CarriesNothingForOneBatch) {
  const TempDir dir;
  const archive::Archive archive = opened(every_form(), dir);
  // All dictionaries lie in the same batch as the chunks that use them, so there is no later batch
  // to carry for.
  const std::vector<Batch> batches = {{0, 4}};
  const CarriedChunks carried(archive, batches, 1 << 20);
  for (std::uint32_t n = 0; n < archive.chunk_count(); ++n) EXPECT_FALSE(carried.find(n)) << n;
}

}  // namespace
}  // namespace kelp::extract
