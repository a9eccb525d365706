#include "extract/decode_batch.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "extract_fixture.hpp"

namespace kelp::extract {
namespace {

using testing::ArchiveBuilder;
using testing::every_form;
using testing::opened;
using testing::outcome;
using testing::TempDir;

ByteVector copy_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

struct DecodeFixture {
  TempDir dir;
  ArchiveBuilder builder = every_form();
  archive::Archive archive = opened(builder, dir);
  std::vector<Digest> digests = std::vector<Digest>(archive.chunk_count());

  void expect_chunks(const DecodedBatch& batch, const char* name) {
    for (std::uint32_t c = batch.first_chunk(); c < batch.end_chunk(); ++c) {
      const auto chunk = batch.chunk(c);
      ASSERT_TRUE(chunk) << outcome(chunk) << " " << name << " chunk " << c;
      EXPECT_EQ(copy_of(chunk->bytes()), builder.plain_of(c)) << name << " chunk " << c;
    }
  }
  void expect_all_digests() {
    for (std::uint32_t c = 0; c < archive.chunk_count(); ++c) EXPECT_EQ(digests[c], blake3(builder.plain_of(c))) << c;
  }
};

TEST(DecodeBatch, DecodesEveryFormInOneBatch) {
  DecodeFixture f;
  const auto batch = decode_batch(f.archive, {0, 4}, {f.digests, 1 << 20, nullptr});
  ASSERT_TRUE(batch) << outcome(batch);
  f.expect_chunks(*batch, "one batch");
  f.expect_all_digests();
}

TEST(DecodeBatch, DecodesReferencesAndBasesFromEarlierBatches) {
  // Pack 2 is compressed against pack 0; chunk 8 has its base in pack 1 and a
  // neighbour in pack 0; chunk 10 has its base in pack 2, itself compressed
  // against pack 0 whose chunk 1 is filtered; chunk 11's base and neighbour lie
  // in pack 0.
  DecodeFixture f;
  for (std::uint32_t p = 0; p < 4; ++p) {
    const auto batch = decode_batch(f.archive, {p, p + 1}, {f.digests, 1 << 20, nullptr});
    ASSERT_TRUE(batch) << outcome(batch) << " batch " << p;
    f.expect_chunks(*batch, "batch per pack");
  }
  f.expect_all_digests();
}

TEST(DecodeBatch, KeepsDeltaChunksUpToTheLimitAndDecodesTheRestAgain) {
  DecodeFixture f;
  const std::uint32_t first_delta_len = f.archive.chunks[7].plain_len;
  struct Case {
    std::uint64_t keep_limit;
    bool keeps_7;
    bool keeps_8;
  };
  // One task decodes the batch's local deltas in chunk order.
  const Case cases[] = {{0, false, false}, {first_delta_len, true, false}, {1 << 20, true, true}};
  for (const Case& c : cases) {
    const auto batch = decode_batch(f.archive, {0, 3}, {f.digests, c.keep_limit, nullptr});
    ASSERT_TRUE(batch) << outcome(batch);
    f.expect_chunks(*batch, "keep limit");
    // A kept chunk is served from the same buffer each time; a chunk decoded again
    // gets a fresh one.
    const auto kept = [&](std::uint32_t chunk) {
      const auto once = batch->chunk(chunk);
      const auto twice = batch->chunk(chunk);
      return once->bytes().data() == twice->bytes().data();
    };
    EXPECT_EQ(kept(7), c.keeps_7) << c.keep_limit;
    EXPECT_EQ(kept(8), c.keeps_8) << c.keep_limit;
  }
}

TEST(DecodeBatch, DecodesOnlyNeededPacksAndTheirReferences) {
  DecodeFixture f;
  NeededSet needed(f.archive);
  needed.mark_map({archive::Span{9, 1}});
  needed.mark_references();
  const auto batch = decode_batch(f.archive, {0, 4}, {f.digests, 1 << 20, &needed});
  ASSERT_TRUE(batch) << outcome(batch);
  EXPECT_EQ(batch->pack(0), nullptr);
  EXPECT_NE(batch->pack(1), nullptr);
  EXPECT_EQ(batch->pack(2), nullptr);
  ASSERT_NE(batch->pack(3), nullptr);
  EXPECT_EQ(copy_of(*batch->stored_run(9, 10)), f.builder.plain_of(9));
  EXPECT_EQ(f.digests[9], blake3(f.builder.plain_of(9)));
  EXPECT_EQ(f.digests[0], Digest{});
  EXPECT_EQ(f.digests[10], Digest{});  // a delta chunk no member needs
}

TEST(DecodeBatch, ReportsADamagedPack) {
  TempDir dir;
  const ArchiveBuilder builder = every_form();
  ByteVector bytes = builder.bytes();
  bytes[builder.pack_offset(0)] ^= 0xFF;  // the zstd frame's magic
  testing::write_file(dir / "damaged.kelp", bytes);
  const auto archive = archive::open_archive(dir / "damaged.kelp");
  ASSERT_TRUE(archive);
  std::vector<Digest> digests(archive->chunk_count());
  const auto batch = decode_batch(*archive, {0, 4}, {digests, 0, nullptr});
  EXPECT_EQ(outcome(batch), "pack 0 corrupt\nUnknown frame descriptor");
}

}  // namespace
}  // namespace kelp::extract
