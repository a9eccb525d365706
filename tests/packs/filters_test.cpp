/*
 * Follows the x86 filter from the archive's tables to the bytes of a pack. The first test checks
 * that `pack_layout` picks out the filtered chunks of one pack, with their offsets inside it. The
 * others share a fixture that keeps each chunk both plain and filtered, stores the filtered form,
 * and then checks that `unfilter_pack` and `refilter_pack` turn one form into the other. They also
 * check when a result may share its input's memory and when it must be a copy.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pack_fixture.hpp"
#include "packs/bcj.hpp"
#include "packs/pack_codec.hpp"

namespace kelp::packs {
namespace {

using testing::archive_of;
using testing::code_like;
using testing::concat;
using testing::frame_of;
using testing::sizes;
using testing::StoredPack;
using testing::TempDir;

TEST(PackLayout, HoldsTheFilteredChunksOfItsPack) {
  archive::Archive archive;
  // Five bounds for four packs: pack p holds the chunks from entry p up to, not including, entry p
  // + 1. The empty pack 1 starts at chunk 2 just as pack 2 does, yet a filter on chunk 2 must go
  // to pack 2.
  archive.pack_first_chunk = {0, 2, 2, 5, 6};  // packs of 2, 0, 3 and 1 chunks
  archive.index.packs.resize(4);
  archive.references = {archive::NONE, archive::NONE, archive::NONE, 1};
  // Chunk c is 10 + c bytes long.
  for (std::size_t p = 0; p < 4; ++p) {
    // Offsets count from the start of the pack, so pack 2's chunks 2, 3 and 4 lie at 0, 12 and 25.
    std::uint32_t offset = 0;
    for (std::uint32_t c = archive.pack_first_chunk[p]; c < archive.pack_first_chunk[p + 1]; ++c) {
      archive.chunks.push_back({.pack = static_cast<std::uint32_t>(p), .offset = offset, .stored_len = 10 + c});
      offset += 10 + c;
    }
  }
  struct Case {
    std::vector<std::uint32_t> filtered;
    std::vector<std::vector<std::uint32_t>> by_pack;
  };
  const Case cases[] = {
      {{0, 1, 3, 5}, {{0, 1}, {}, {3}, {5}}},
      {{2, 3, 4}, {{}, {}, {2, 3, 4}, {}}},
      {{1}, {{1}, {}, {}, {}}},
      {{}, {{}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    archive.filters.clear();
    // The position is derived from the chunk number to tell entries apart. Chunk 3 gets 300 and
    // must appear in pack 2 as offset 12, length 13, position 300.
    for (const std::uint32_t chunk : c.filtered) archive.filters.push_back({chunk, chunk * 100});
    for (std::uint32_t p = 0; p < c.by_pack.size(); ++p) {
      const archive::PackLayout layout = pack_layout(archive, p);
      EXPECT_EQ(layout.number, p);
      EXPECT_EQ(layout.reference, p == 3 ? std::optional<std::uint32_t>(1) : std::nullopt);
      std::vector<archive::FilteredChunk> expected;
      for (const std::uint32_t chunk : c.by_pack[p]) {
        expected.push_back({archive.chunks[chunk].offset, 10 + chunk, chunk * 100});
      }
      EXPECT_EQ(layout.filtered, expected) << "pack " << p << " of " << c.filtered.size() << " filtered chunks";
    }
  }
}

ByteVector to_vector(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// Three packs of three code chunks each: pack 0 raw with chunk 1 filtered, pack 1 a
// frame with chunks 3 and 5 filtered, pack 2 raw without filtered chunks.
class FilteredPacks : public ::testing::Test {
 protected:
  FilteredPacks() {
    // The last position is 16 below 2^32, so the 3500 bytes of chunk 5 run past the 32-bit range
    // and both directions must wrap alike.
    const std::vector<archive::FilterEntry> filters = {{1, 0x400}, {3, 0}, {5, 0xFFFFFFF0}};
    for (std::uint32_t c = 0; c < 9; ++c) chunks_.push_back(code_like(3000 + 100 * c, c));
    stored_chunks_ = chunks_;
    for (const archive::FilterEntry& filter : filters) {
      bcj_x86(stored_chunks_[filter.chunk], filter.position, BcjDirection::Encode);
      // Had the filter changed nothing, the tests below would pass without unfiltering a single
      // byte.
      EXPECT_NE(stored_chunks_[filter.chunk], chunks_[filter.chunk]);
    }
    for (std::uint32_t p = 0; p < 3; ++p) {
      const std::vector<ByteVector> stored(stored_chunks_.begin() + 3 * p, stored_chunks_.begin() + 3 * p + 3);
      const std::vector<ByteVector> plain(chunks_.begin() + 3 * p, chunks_.begin() + 3 * p + 3);
      stored_.push_back(concat(stored));
      plain_.push_back(concat(plain));
    }
    const auto frame_len = static_cast<std::uint32_t>(stored_[1].size());
    // Sizes come from the plain chunks, which serves for the stored ones too, as the filter
    // rewrites bytes without changing their number.
    archive_ = archive_of(
        dir_,
        {testing::raw_pack(stored_[0], sizes({chunks_.begin(), chunks_.begin() + 3})),
         StoredPack{frame_of(stored_[1]), frame_len, false, sizes({chunks_.begin() + 3, chunks_.begin() + 6})},
         testing::raw_pack(stored_[2], sizes({chunks_.begin() + 6, chunks_.end()}))},
        filters);
  }

  // For the raw packs 0 and 2 the result is a view into `archive_`. It uses `EXPECT_TRUE` because
  // gtest's `ASSERT` macros need a function returning void.
  PackContent decoded(std::uint32_t p) {
    auto content = decode_pack(archive_.stored_pack(p), archive::pack_layout(archive_, p), std::nullopt);
    EXPECT_TRUE(content);
    return std::move(*content);
  }

  // Declared ahead of `archive_`, so the directory outlives the mapping of the file in it.
  TempDir dir_;
  std::vector<ByteVector> chunks_;
  std::vector<ByteVector> stored_chunks_;
  std::vector<ByteVector> stored_;  // content of each pack as stored
  std::vector<ByteVector> plain_;   // plain chunks of each pack
  archive::Archive archive_;
};

TEST_F(FilteredPacks, UnfilterTurnsEveryFilteredChunkBack) {
  for (std::uint32_t p = 0; p < 3; ++p) {
    const PackContent plain = unfilter_pack(archive::pack_layout(archive_, p), decoded(p));
    EXPECT_EQ(to_vector(plain.bytes()), plain_[p]) << "pack " << p;
  }
}

TEST_F(FilteredPacks, UnfilterCopiesABorrowedPackAndLeavesTheMappingAlone) {
  PackContent content = decoded(0);
  ASSERT_FALSE(content.is_owned());
  const PackContent plain = unfilter_pack(archive::pack_layout(archive_, 0), std::move(content));
  EXPECT_TRUE(plain.is_owned());
  EXPECT_NE(plain.bytes().data(), archive_.stored_pack(0).data());
  // The mapped bytes must still be the filtered ones, or a later read of pack 0 would unfilter
  // them twice.
  EXPECT_EQ(to_vector(archive_.stored_pack(0)), stored_[0]);
}

TEST_F(FilteredPacks, UnfilterKeepsPacksWithoutFilteredChunksAsTheyAre) {
  struct Case {
    std::uint32_t p;
    PackContent content;
  };
  Case cases[] = {{2, decoded(2)}, {0, PackContent::owned(plain_[0])}};
  // Pack 0's filters are chunk 1's: an archive without filters leaves it as well.
  archive_.filters.erase(archive_.filters.begin());
  for (Case& c : cases) {
    // Noted before the move, since `c.content` no longer holds the pack afterwards.
    const std::uint8_t* data = c.content.bytes().data();
    const bool owned = c.content.is_owned();
    const PackContent result = unfilter_pack(archive::pack_layout(archive_, c.p), std::move(c.content));
    EXPECT_EQ(result.bytes().data(), data) << "pack " << c.p;
    EXPECT_EQ(result.is_owned(), owned) << "pack " << c.p;
    EXPECT_EQ(to_vector(result.bytes()), plain_[c.p]) << "pack " << c.p;
  }
}

TEST_F(FilteredPacks, RefilterRebuildsTheStoredContentFromACopy) {
  for (std::uint32_t p = 0; p < 3; ++p) {
    const ByteVector plain = plain_[p];
    const PackContent refiltered = refilter_pack(archive::pack_layout(archive_, p), plain);
    // Holds for pack 2 as well: without any filtered chunk it still comes back as a copy, where
    // `unfilter_pack` would pass its input through.
    EXPECT_TRUE(refiltered.is_owned());
    EXPECT_EQ(to_vector(refiltered.bytes()), to_vector(decoded(p).bytes())) << "pack " << p;
    EXPECT_EQ(plain, plain_[p]) << "pack " << p;
  }
}

}  // namespace
}  // namespace kelp::packs
