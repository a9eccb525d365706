/*
 * Drives an appender directly with hand-made chunks and checks what it leaves in the chunk table,
 * the run's counters and the index. The fixture opens a packer on a temporary archive, puts an
 * open pack on top of it, and gives the appender that pack along with the table, sources and stats
 * that the tests read back. A test hashes a chunk, may add a delta, filtered bytes or the changed
 * mark, stores it with its piece and origin, and then inspects those shared objects. Stored chunks
 * are numbered from 0 in the order they arrive.
 */
#include "create/chunk_append.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "create/index_builder.hpp"
#include "create/packer.hpp"
#include "platform/platform.hpp"
#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::random_bytes;
using testing::TempDir;

// An appender over an open pack that a packer writes to a temporary archive.
class ChunkAppenderTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the later pointers null, but GoogleTest then skips the test body, so no
  // test runs on a half-built fixture.
  void SetUp() override {
    const auto path = dir_.path() / "a.kelp";
    auto fd = platform::create_archive_file(path);
    ASSERT_TRUE(fd);
    auto packer = Packer::start(std::move(*fd), platform::reopen_read_only(path), settings_);
    ASSERT_TRUE(packer);
    packer_ = std::move(*packer);
    pack_ = std::make_unique<OpenPack>(settings_, *packer_);
    appender_ = std::make_unique<ChunkAppender>(settings_, *pack_, table_, sources_, stats_);
  }

  // A new chunk of `plain`, hashed, as the encode stage hands it on.
  NewChunk chunk_of(Bytes plain) {
    // Each digest has its own heap allocation because the chunk holds a raw pointer to it, which
    // must stay valid when the vector grows.
    ids_.push_back(std::make_unique<Digest>(blake3(plain)));
    return NewChunk{.plain = plain, .id = ids_.back().get(), .own_copy = true};
  }

  archive::DiskIndex chunk_index() const {
    IndexBuilder builder;
    table_.add_chunks_to(builder);
    return std::move(builder).build();
  }

  // Declared first and so destroyed last, after the packer whose archive lies in this folder.
  TempDir dir_;
  CreateSettings settings_;
  CreateStats stats_;
  std::unique_ptr<Packer> packer_;
  std::unique_ptr<OpenPack> pack_;
  // Must stay above the table, whose initializer takes it.
  ChunkSources sources_;
  ChunkTable table_{sources_};
  std::unique_ptr<ChunkAppender> appender_;
  std::vector<std::unique_ptr<Digest>> ids_;
};

TEST_F(ChunkAppenderTest, PlainChunksGetTheirFilesMappingOrAStagedCopyAsSource) {
  const ByteVector a = random_bytes(4096, 1), b = random_bytes(4096, 2);
  NewChunk first = chunk_of(a);
  ASSERT_EQ(appender_->store_chunk(first, {8192, 4096, 4096}, 3u).value(), 0u);
  NewChunk second = chunk_of(b);
  // The piece gives offset, length and bytes in use: 4096 bytes are stored, but only 1000 of them
  // count as content.
  ASSERT_EQ(appender_->store_chunk(second, {0, 4096, 1000}, std::nullopt).value(), 1u);
  EXPECT_EQ(table_.chunk(0).source.origin, 3u);
  EXPECT_EQ(table_.chunk(0).source.offset, 8192u);
  EXPECT_EQ(table_.chunk(1).source.origin, delta::ChunkSource::STAGING);
  const Bytes staged = table_.plain_content(1).value();
  EXPECT_EQ(ByteVector(staged.begin(), staged.end()), b);
  // Only the bytes that belong to the content count.
  EXPECT_EQ(stats_.unique_bytes, 4096u + 1000u);
  EXPECT_EQ(table_.find(blake3(b)), 1u);
}

TEST_F(ChunkAppenderTest, DeltasAndFilteredChunksAreRecordedAndCounted) {
  const ByteVector base = random_bytes(4096, 1);
  NewChunk plain = chunk_of(base);
  ASSERT_TRUE(appender_->store_chunk(plain, {0, 4096, 4096}, std::nullopt));

  NewChunk delta = chunk_of(random_bytes(4096, 2));
  delta.delta = delta::DeltaChoice{.found_by = delta::FoundBy::Tier2, .base = 0, .mask = 2, .frame = ByteVector(30, 7)};
  ASSERT_EQ(appender_->store_chunk(delta, {4096, 4096, 4096}, std::nullopt).value(), 1u);
  EXPECT_FALSE(table_.chunk(1).source.exists());  // a delta never serves as a base
  EXPECT_EQ(stats_.delta_plain_bytes, 4096u);
  EXPECT_EQ(stats_.delta_stored_bytes, 30u);
  // The array counts tiers from 0, so a Tier2 find lands in slot 1.
  EXPECT_EQ(stats_.tier_hits[1], 1u);
  EXPECT_EQ(stats_.neighbourhood_hits, 1u);

  NewChunk filtered = chunk_of(random_bytes(4096, 3));
  filtered.filtered = ByteVector(4096, 9);
  filtered.filter_position = 12345;
  ASSERT_EQ(appender_->store_chunk(filtered, {8192, 4096, 4096}, std::nullopt).value(), 2u);
  EXPECT_EQ(stats_.bcj_chunks, 1u);

  const archive::DiskIndex index = chunk_index();
  // Chunk 1 is listed with the 30 bytes of its frame; its plain length of 4096 is kept in the
  // delta entry.
  EXPECT_EQ(index.chunk_sizes, (std::vector<std::uint32_t>{4096, 30, 4096}));
  EXPECT_EQ(index.deltas, (std::vector<archive::DeltaEntry>{{.chunk = 1, .base = 0, .plain_len = 4096}}));
  EXPECT_EQ(index.neighbours, ByteVector{2});
  EXPECT_EQ(index.filters, archive::delta_code_filters({{.chunk = 2, .position = 12345}}));
}

TEST_F(ChunkAppenderTest, AChunkWhoseInputChangedIsRefused) {
  NewChunk chunk = chunk_of(random_bytes(4096, 1));
  chunk.changed = true;
  const auto appended = appender_->store_chunk(chunk, {0, 4096, 4096}, std::nullopt);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "file changed while reading");
  EXPECT_EQ(table_.count(), 0u);
  EXPECT_EQ(stats_.unique_bytes, 0u);
}

}  // namespace
}  // namespace kelp::create
