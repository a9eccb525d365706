#include "create/chunk_store.hpp"

#include <gtest/gtest.h>

#include "archive/archive.hpp"
#include "platform/platform.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::random_bytes;
using testing::TempDir;

// A chunk store writing to an archive in a temporary folder.
class ChunkStoreTest : public ::testing::Test {
 protected:
  void start(CreateSettings settings) {
    settings_ = settings;
    auto fd = create_archive_file(archive_path());
    ASSERT_TRUE(fd);
    auto packer = Packer::start(std::move(*fd), reopen_read_only(archive_path()), settings_);
    ASSERT_TRUE(packer);
    packer_ = std::move(*packer);
    store_ = std::make_unique<ChunkStore>(settings_, *packer_, stats_);
  }
  void SetUp() override { start(CreateSettings{}); }

  FileMap store(Bytes content, bool fixed) {
    auto map = store_->store_content(content, fixed);
    EXPECT_TRUE(map);
    return map ? *map : FileMap{};
  }

  // Finishes the archive with one file entry per map and opens it.
  Archive finish(const std::vector<std::pair<FileMap, std::uint64_t>>& files) {
    EXPECT_TRUE(store_->seal_pack());
    DiskIndex index = store_->chunk_index();
    for (const auto& [map, size] : files) {
      index.entries.push_back(
          {.path = "f", .mode = 0100644, .kind = File{.size = size, .map = map, .digest = store_->map_digest(map)}});
    }
    EXPECT_TRUE(packer_->finish(std::move(index)));
    auto archive = open_archive(archive_path());
    EXPECT_TRUE(archive) << (archive ? "" : archive.error().message());
    return std::move(*archive);
  }

  std::filesystem::path archive_path() const { return dir_ / "a.kelp"; }

  TempDir dir_;
  CreateSettings settings_;
  CreateStats stats_;
  std::unique_ptr<Packer> packer_;
  std::unique_ptr<ChunkStore> store_;
};

TEST_F(ChunkStoreTest, FixedFileWithShortTail) {
  const ByteVector content = random_bytes(10000, 1);
  const FileMap map = store(content, true);
  EXPECT_EQ(map, (FileMap{Span{0, 2}, Tail{2, 1808}}));
  EXPECT_EQ(stats_.unique_bytes, 10000u);
  const Archive archive = finish({{map, 10000}});
  EXPECT_EQ(archive.index.chunk_sizes, (std::vector<std::uint32_t>{4096, 4096, 4096}));
  EXPECT_EQ(*file_map_size(archive, map), 10000u);
}

TEST_F(ChunkStoreTest, ZeroRunsGetNoChunks) {
  const ByteVector zeros(4096 + 100, 0);
  EXPECT_EQ(store(Bytes(zeros).first(4096), true), (FileMap{Zero{4096}}));
  EXPECT_EQ(store(Bytes(zeros).first(100), true), (FileMap{Zero{100}}));
  EXPECT_EQ(store(zeros, false), (FileMap{Zero{4196}}));
  EXPECT_EQ(stats_.zero_bytes, 4096u + 100 + 4196);
  EXPECT_EQ(stats_.unique_bytes, 0u);
  const Archive archive = finish({});
  EXPECT_TRUE(archive.index.packs.empty());
  EXPECT_EQ(archive.index_location.offset, 8u);
}

TEST_F(ChunkStoreTest, IdenticalContentIsStoredOnce) {
  const ByteVector content = random_bytes(300000, 2);
  const FileMap first = store(content, false);
  const std::uint64_t unique = stats_.unique_bytes;
  const FileMap second = store(content, false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(store_->map_digest(first), store_->map_digest(second));
  EXPECT_EQ(unique, content.size());
  EXPECT_EQ(stats_.unique_bytes, unique);
  EXPECT_EQ(stats_.duplicate_bytes, content.size());
}

TEST_F(ChunkStoreTest, RepeatedBlocksDoNotContinueASpan) {
  ByteVector content;
  const ByteVector block = random_bytes(4096, 3);
  for (int i = 0; i < 1000; ++i) append_bytes(content, block);
  const FileMap map = store(content, true);
  EXPECT_EQ(map, FileMap(1000, Span{0, 1}));
  EXPECT_EQ(stats_.unique_bytes, 4096u);
  EXPECT_EQ(stats_.duplicate_bytes, 999u * 4096);
}

TEST_F(ChunkStoreTest, TailBlockDedupsAgainstTheSameFullBlock) {
  ByteVector padded = random_bytes(1000, 4);
  padded.resize(4096, 0);
  const FileMap whole = store(padded, true);
  const FileMap tail = store(Bytes(padded).first(1000), true);
  EXPECT_EQ(whole, (FileMap{Span{0, 1}}));
  EXPECT_EQ(tail, (FileMap{Tail{0, 1000}}));
  EXPECT_EQ(stats_.duplicate_bytes, 1000u);
  EXPECT_EQ(stats_.unique_bytes, 4096u);
}

TEST_F(ChunkStoreTest, EmptyContent) {
  const FileMap map = store({}, false);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(store_->map_digest(map), blake3({}));
}

TEST_F(ChunkStoreTest, FastCdcChunksStayWithinBounds) {
  const ByteVector content = random_bytes(3 << 20, 5);
  const FileMap map = store(content, false);
  const Archive archive = finish({{map, content.size()}});
  const auto& sizes = archive.index.chunk_sizes;
  ASSERT_GT(sizes.size(), 10u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], 4096u);
    EXPECT_LE(sizes[i], 65536u);
  }
  EXPECT_EQ(*file_map_size(archive, map), content.size());
}

TEST_F(ChunkStoreTest, PacksAreSealedAtTheSizeLimit) {
  CreateSettings settings;
  settings.pack_bytes = 1 << 20;
  // Content no longer than the FastCDC minimum is one chunk.
  settings.cdc_min = settings.cdc_avg = 4 << 20;
  settings.cdc_max = 16 << 20;
  start(settings);
  std::vector<std::pair<FileMap, std::uint64_t>> files;
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    const ByteVector piece = random_bytes(256 << 10, 10 + seed);
    files.push_back({store(piece, false), piece.size()});
  }
  const ByteVector oversized = random_bytes(4 << 20, 20);
  files.push_back({store(oversized, false), oversized.size()});
  const Archive archive = finish(files);
  // Four chunks fill the first pack exactly, the fifth starts the next one, and a
  // chunk larger than the limit gets a pack of its own.
  EXPECT_EQ(archive.index.pack_chunk_counts, (std::vector<std::uint32_t>{4, 1, 1}));
  EXPECT_EQ(archive.index.packs[0].raw_len, 1u << 20);
  EXPECT_EQ(archive.index.packs[2].raw_len, 4u << 20);
  EXPECT_TRUE(archive.index.packs[2].raw);  // random content does not compress
}

}  // namespace
}  // namespace kelp
