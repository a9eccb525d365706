/*
 * Runs the chunk store from content to finished archive and checks the file maps, the counters and
 * the index that come out. Tests store one or more contents, which are cut, deduplicated, perhaps
 * coded as deltas or filtered, and appended to packs, and then finish and reopen the archive to
 * see what was really written. Chunk numbers follow the order of storing, so expected maps and
 * delta pairs can be written out by hand. The fixture starts a default run for each test, and a
 * test that needs other settings starts again. The sources that supply delta bases are also tested
 * alone, without a store.
 */
#include "create/chunk_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "archive/archive.hpp"
#include "create/chunk_sources.hpp"
#include "create/index_builder.hpp"
#include "create/packer.hpp"
#include "packs/bcj.hpp"
#include "packs/pack_codec.hpp"
#include "platform/platform.hpp"
#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A chunk store writing to an archive in a temporary folder.
class ChunkStoreTest : public ::testing::Test {
 protected:
  // Tests call this again to change settings or to run several cases, so it replaces the packer
  // and the store and resets the counters. The settings are copied into the fixture first because
  // the packer and the store are given that member and not the parameter.
  void start(CreateSettings settings) {
    settings_ = settings;
    stats_ = {};
    auto fd = platform::create_archive_file(archive_path());
    ASSERT_TRUE(fd);
    auto packer = Packer::start(std::move(*fd), platform::reopen_read_only(archive_path()), settings_);
    ASSERT_TRUE(packer);
    packer_ = std::move(*packer);
    store_ = std::make_unique<ChunkStore>(settings_, *packer_, stats_);
  }
  void SetUp() override { start(CreateSettings{}); }

  archive::FileMap store(Bytes content, bool fixed) {
    auto map = store_->store_content(content, {.fixed = fixed});
    EXPECT_TRUE(map);
    // A failure is reported but does not end the test, so the caller gets an empty map to go on
    // with.
    return map ? *map : archive::FileMap{};
  }
  // Stores the content of kept mapping `origin` in fixed blocks.
  archive::FileMap store_content_of(Bytes content, std::uint32_t origin) {
    auto map = store_->store_content(content, {.fixed = true, .origin = origin});
    EXPECT_TRUE(map);
    return map ? *map : archive::FileMap{};
  }

  // Finishes the archive with one file entry per map and opens it.
  archive::Archive finish(const std::vector<std::pair<archive::FileMap, std::uint64_t>>& files) {
    // The order matters: storing must be finished before the chunks are listed in the index, the
    // entries come next, and the packer takes the completed index last. Only then can the archive
    // be opened.
    EXPECT_TRUE(store_->finish_storing());
    IndexBuilder index;
    store_->add_chunks_to(index);
    for (const auto& [map, size] : files) {
      index.add_entry({.path = "f",
                       .mode = 0100644,
                       .kind = archive::File{.size = size, .map = map, .digest = store_->map_digest(map)}});
    }
    EXPECT_TRUE(packer_->finish(std::move(index)));
    auto archive = archive::open_archive(archive_path());
    EXPECT_TRUE(archive) << (archive ? "" : archive.error().message());
    return std::move(*archive);
  }

  std::filesystem::path archive_path() const { return dir_ / "a.kelp"; }

  // Members are destroyed from the bottom up, so the store goes before the packer, and the folder
  // with the archive goes last.
  TempDir dir_;
  CreateSettings settings_;
  CreateStats stats_;
  std::unique_ptr<Packer> packer_;
  std::unique_ptr<ChunkStore> store_;
};

TEST_F(ChunkStoreTest, FixedFileWithShortTail) {
  const ByteVector content = random_bytes(10000, 1);
  const archive::FileMap map = store(content, true);
  // 10000 bytes are two blocks of 4096 and a rest of 1808. The span reads as first chunk 0, count
  // 2; the tail names chunk 2 and how many of its bytes belong to the file.
  EXPECT_EQ(map, (archive::FileMap{archive::Span{0, 2}, archive::Tail{2, 1808}}));
  EXPECT_EQ(stats_.unique_bytes, 10000u);
  const archive::Archive archive = finish({{map, 10000}});
  // The tail chunk is stored padded to a full block, although the counter above has only the 10000
  // content bytes.
  EXPECT_EQ(archive.index.chunk_sizes, (std::vector<std::uint32_t>{4096, 4096, 4096}));
  EXPECT_EQ(*archive::file_map_size(archive, map), 10000u);
}

TEST_F(ChunkStoreTest, ZeroRunsGetNoChunks) {
  const ByteVector zeros(4096 + 100, 0);
  EXPECT_EQ(store(Bytes(zeros).first(4096), true), (archive::FileMap{archive::Zero{4096}}));
  EXPECT_EQ(store(Bytes(zeros).first(100), true), (archive::FileMap{archive::Zero{100}}));
  // The zeros form one run of 4196 bytes here, not a block and a rest.
  EXPECT_EQ(store(zeros, false), (archive::FileMap{archive::Zero{4196}}));
  EXPECT_EQ(stats_.zero_bytes, 4096u + 100 + 4196);
  EXPECT_EQ(stats_.unique_bytes, 0u);
  const archive::Archive archive = finish({});
  EXPECT_TRUE(archive.index.packs.empty());
  // With no packs in the archive, the index follows directly after its first 8 bytes.
  EXPECT_EQ(archive.index_location.offset, 8u);
}

TEST_F(ChunkStoreTest, IdenticalContentIsStoredOnce) {
  const ByteVector content = random_bytes(300000, 2);
  const archive::FileMap first = store(content, false);
  const std::uint64_t unique = stats_.unique_bytes;
  const archive::FileMap second = store(content, false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(store_->map_digest(first), store_->map_digest(second));
  EXPECT_EQ(unique, content.size());
  EXPECT_EQ(stats_.unique_bytes, unique);
  // The second pass adds nothing to the unique bytes; its whole length is counted as duplicate
  // instead.
  EXPECT_EQ(stats_.duplicate_bytes, content.size());
}

TEST_F(ChunkStoreTest, RepeatedBlocksDoNotContinueASpan) {
  ByteVector content;
  const ByteVector block = random_bytes(4096, 3);
  for (int i = 0; i < 1000; ++i) append_bytes(content, block);
  const archive::FileMap map = store(content, true);
  // A span covers chunks with rising numbers. Each block here is chunk 0 again, so none can extend
  // the span before it, and the map keeps 1000 spans of one chunk.
  EXPECT_EQ(map, archive::FileMap(1000, archive::Span{0, 1}));
  EXPECT_EQ(stats_.unique_bytes, 4096u);
  EXPECT_EQ(stats_.duplicate_bytes, 999u * 4096);
}

TEST_F(ChunkStoreTest, TailBlockDedupsAgainstTheSameFullBlock) {
  ByteVector padded = random_bytes(1000, 4);
  padded.resize(4096, 0);
  const archive::FileMap whole = store(padded, true);
  // The short tail is padded with zeros before hashing, which makes it equal to the full block
  // stored above. It reuses chunk 0, and only its 1000 content bytes count as duplicate.
  const archive::FileMap tail = store(Bytes(padded).first(1000), true);
  EXPECT_EQ(whole, (archive::FileMap{archive::Span{0, 1}}));
  EXPECT_EQ(tail, (archive::FileMap{archive::Tail{0, 1000}}));
  EXPECT_EQ(stats_.duplicate_bytes, 1000u);
  EXPECT_EQ(stats_.unique_bytes, 4096u);
}

TEST_F(ChunkStoreTest, EmptyContent) {
  const archive::FileMap map = store({}, false);
  EXPECT_TRUE(map.empty());
  // An empty map still has a digest, that of zero bytes, so an empty file needs no special case
  // here.
  EXPECT_EQ(store_->map_digest(map), blake3({}));
}

TEST_F(ChunkStoreTest, FastCdcChunksStayWithinBounds) {
  const ByteVector content = random_bytes(3 << 20, 5);
  const archive::FileMap map = store(content, false);
  const archive::Archive archive = finish({{map, content.size()}});
  const auto& sizes = archive.index.chunk_sizes;
  ASSERT_GT(sizes.size(), 10u);
  // The last chunk is left out because the end of the content may cut it below the minimum.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], 4096u);
    EXPECT_LE(sizes[i], 65536u);
  }
  EXPECT_EQ(*archive::file_map_size(archive, map), content.size());
}

TEST_F(ChunkStoreTest, PacksAreSealedAtTheSizeLimit) {
  CreateSettings settings;
  settings.pack_bytes = 1 << 20;
  // Content no longer than the FastCDC minimum is one chunk.
  settings.cdc_min = settings.cdc_avg = 4 << 20;
  settings.cdc_max = 16 << 20;
  start(settings);
  std::vector<std::pair<archive::FileMap, std::uint64_t>> files;
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    // Each seed gives different content, so none of the pieces is deduplicated and each adds 256
    // KiB to a pack.
    const ByteVector piece = random_bytes(256 << 10, 10 + seed);
    files.push_back({store(piece, false), piece.size()});
  }
  // Exactly as long as the minimum, so this too stays a single chunk, four times the pack limit.
  const ByteVector oversized = random_bytes(4 << 20, 20);
  files.push_back({store(oversized, false), oversized.size()});
  const archive::Archive archive = finish(files);
  // Four chunks fill the first pack exactly, the fifth starts the next one, and a
  // chunk larger than the limit gets a pack of its own.
  EXPECT_EQ(archive.index.pack_chunk_counts, (std::vector<std::uint32_t>{4, 1, 1}));
  EXPECT_EQ(archive.index.packs[0].raw_len, 1u << 20);
  EXPECT_EQ(archive.index.packs[2].raw_len, 4u << 20);
  EXPECT_TRUE(archive.index.packs[2].raw);  // random content does not compress
}

// `base` with one byte changed in every 4 KiB block.
ByteVector edited_in_every_block(Bytes base, std::uint64_t seed) {
  ByteVector out(base.begin(), base.end());
  // A fixed seed makes the edits repeatable, and different seeds give copies that differ from one
  // another.
  std::mt19937_64 random(seed);
  for (std::size_t block = 0; block < out.size(); block += FIXED_BLOCK) {
    // The offset is limited to what is left of the content. With 5096 bytes the second block
    // starts at 4096 and has 1000 bytes, so the offset stays below 1000. XOR with a nonzero value
    // always changes the byte.
    out[block + random() % std::min<std::size_t>(FIXED_BLOCK, out.size() - block)] ^= 0x5A;
  }
  return out;
}

// The delta records of `archive` as (chunk, base) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> delta_pairs(const archive::Archive& archive) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const archive::DeltaEntry& delta : archive.index.deltas) pairs.emplace_back(delta.chunk, delta.base);
  return pairs;
}

TEST_F(ChunkStoreTest, NearDuplicatesOfEarlierFilesBecomeDeltas) {
  ByteVector first;
  for (std::uint64_t seed = 0; seed < 4; ++seed) append_bytes(first, random_bytes(FIXED_BLOCK, 100 + seed));
  const ByteVector second = edited_in_every_block(first, 7);
  const archive::FileMap a = store(first, true);
  const archive::FileMap b = store(second, true);
  // Deltas get chunk numbers of their own, so the second file is a plain span of chunks 4 to 7 and
  // its map does not show that they are deltas.
  EXPECT_EQ(b, (archive::FileMap{archive::Span{4, 4}}));
  EXPECT_EQ(stats_.delta_plain_bytes, 4u * FIXED_BLOCK);
  // One changed byte per block should leave less than 200 bytes for each frame.
  EXPECT_LT(stats_.delta_stored_bytes, 4u * 200);
  // Which tier finds a base depends on where the edit falls, so only the sum is fixed.
  EXPECT_EQ(stats_.tier_hits[0] + stats_.tier_hits[1] + stats_.tier_hits[2], 4u);
  // Unique bytes count plain content, so blocks stored as deltas still count in full.
  EXPECT_EQ(stats_.unique_bytes, 8u * FIXED_BLOCK);
  const archive::Archive archive = finish({{a, first.size()}, {b, second.size()}});
  EXPECT_EQ(delta_pairs(archive), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 0}, {5, 1}, {6, 2}, {7, 3}}));
  // The first file's blocks were staged back to back, so neighbours join the
  // dictionaries: the first block has only a successor, the last only a predecessor.
  ASSERT_EQ(archive.index.neighbours.size(), 4u);
  // Bit 1 stands for the predecessor and bit 2 for the successor: block 0 has only the one after
  // it, block 3 only the one before.
  EXPECT_EQ(archive.index.neighbours.front(), 2);
  EXPECT_EQ(archive.index.neighbours.back(), 1);
  EXPECT_EQ(stats_.neighbourhood_hits, 4u);
}

TEST_F(ChunkStoreTest, NewChunksFindBasesOnlyInEarlierGroups) {
  // 1024 new blocks make one group; a near-copy of block 0 placed last in that group
  // cannot see it, one placed first in the next group can.
  struct Case {
    std::size_t copy_at;  // block index of the near-copy
    std::size_t deltas;
  };
  // Index 1023 is the last place in the first group, where block 0 has not been learnt yet. Index
  // 1024 opens the second group, after the first has been learnt.
  for (const Case c : {Case{delta::DELTA_BATCH - 1, 0}, Case{delta::DELTA_BATCH, 1}}) {
    start(CreateSettings{});
    ByteVector content;
    for (std::size_t i = 0; i < c.copy_at; ++i) append_bytes(content, random_bytes(FIXED_BLOCK, 1000 + i));
    // The edited block is a finished vector of its own before the append starts, so growing the
    // content can't pull its source away.
    append_bytes(content, edited_in_every_block(Bytes(content).first(FIXED_BLOCK), 3));
    const archive::FileMap map = store(content, true);
    const archive::Archive archive = finish({{map, content.size()}});
    EXPECT_EQ(archive.index.deltas.size(), c.deltas) << c.copy_at;
    if (c.deltas == 1) {
      EXPECT_EQ(archive.index.deltas[0].base, 0u);
    }
  }
}

TEST_F(ChunkStoreTest, ABoundedIndexStillFindsANearDuplicateCloseBy) {
  // At 1 MiB for the 13 maps each holds about 5,400 chunks; 12,000 unique blocks
  // fill them, and a near-copy of a recent block still finds it.
  CreateSettings settings;
  settings.feature_memory = 1u << 20;
  start(settings);
  constexpr std::size_t BLOCKS = 12000;
  ByteVector content;
  for (std::size_t i = 0; i < BLOCKS; ++i) append_bytes(content, random_bytes(FIXED_BLOCK, 5000 + i));
  const archive::FileMap first = store(content, true);
  EXPECT_TRUE(stats_.delta_index_bounded);
  // The last two blocks are chunks 11998 and 11999, and their copies become 12000 and 12001. Bases
  // this recent must survive the bound.
  const ByteVector copy = edited_in_every_block(Bytes(content).last(FIXED_BLOCK * 2), 9);
  const archive::FileMap second = store(copy, true);
  const archive::Archive archive = finish({{first, content.size()}, {second, copy.size()}});
  EXPECT_EQ(delta_pairs(archive), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                      {BLOCKS, BLOCKS - 2}, {BLOCKS + 1, BLOCKS - 1}}));
}

TEST_F(ChunkStoreTest, BelowTheBudgetTheIndexIsExact) {
  ByteVector content;
  for (std::size_t i = 0; i < 3000; ++i) append_bytes(content, random_bytes(FIXED_BLOCK, 9000 + i));
  const archive::FileMap first = store(content, true);
  // The copy is of block 0, the oldest chunk, with 2999 others learnt after it. It must still be
  // found, since nothing has to be dropped below the budget.
  const ByteVector copy = edited_in_every_block(Bytes(content).first(FIXED_BLOCK), 4);
  const archive::FileMap second = store(copy, true);
  EXPECT_FALSE(stats_.delta_index_bounded);
  const archive::Archive archive = finish({{first, content.size()}, {second, copy.size()}});
  EXPECT_EQ(delta_pairs(archive), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3000, 0}}));
}

TEST_F(ChunkStoreTest, TheLaterOfTwoSimilarChunksBecomesTheBase) {
  const ByteVector block = random_bytes(FIXED_BLOCK, 8);
  ByteVector pair = edited_in_every_block(block, 1);
  // The two edited blocks become chunks 0 and 1. Both are close to the original, which is itself
  // not stored.
  append_bytes(pair, edited_in_every_block(block, 2));
  const archive::FileMap twins = store(pair, true);
  EXPECT_EQ(stats_.delta_plain_bytes, 0u);  // one group: neither sees the other
  const archive::FileMap third = store(edited_in_every_block(block, 3), true);
  const archive::Archive archive = finish({{twins, pair.size()}, {third, FIXED_BLOCK}});
  // Chunks 0 and 1 are equally good matches, so the expected base 1 shows that the one learnt
  // later wins.
  EXPECT_EQ(delta_pairs(archive), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}}));
}

TEST_F(ChunkStoreTest, SourcesDecideWhichChunksCanBeBases) {
  // A kept mapping is a source, whether the file's content was stored from it or
  // from a copy read into memory; a base is read from the mapping and must still
  // hold the bytes of its id.
  const struct {
    const char* name;
    bool from_copy;
    bool rewritten_after_storing;
    // The pairs follow from the numbering: the three original blocks are chunks 0 to 2, their
    // edited copies 3 to 5.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> deltas;
  } cases[] = {
      {"stored from the mapping", false, false, {{3, 0}, {4, 1}, {5, 2}}},
      {"stored from a read copy", true, false, {{3, 0}, {4, 1}, {5, 2}}},
      {"rewritten after it was stored", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(CreateSettings{});
    const ByteVector content = random_bytes(3 * FIXED_BLOCK, 9);
    write_file(dir_ / "input", content);
    auto fd = open_read_only(dir_ / "input");
    ASSERT_TRUE(fd);
    auto mapping = MappedFile::map(fd->get(), content.size(), Access::Random);
    ASSERT_TRUE(mapping);
    // The returned number links the chunks to this mapping. It is passed on as the origin when the
    // content is stored.
    const std::uint32_t origin = store_->sources().keep(std::move(*mapping));
    const Bytes stored = c.from_copy ? Bytes(content) : store_->sources().kept(origin).bytes();
    // The origin is the same in each case. Only the memory that the chunks are read from differs,
    // and with it whether the store may treat the bytes as its own copy.
    auto kept = store_->store_content(stored, {.fixed = true, .origin = origin, .own_copy = c.from_copy});
    ASSERT_TRUE(kept);
    // Rewritten with a slight edit, so that it would still make a good base.
    if (c.rewritten_after_storing) write_file(dir_ / "input", edited_in_every_block(content, 11));
    // Made from the original content with another seed, so it is a near-copy of what was stored.
    // In the rewritten case the mapping no longer matches the stored ids, so the blocks must be
    // stored whole.
    const ByteVector edited = edited_in_every_block(content, 10);
    const archive::FileMap near = store(edited, true);
    const archive::Archive archive = finish({{*kept, content.size()}, {near, content.size()}});
    EXPECT_EQ(delta_pairs(archive), c.deltas);
    EXPECT_EQ(stats_.delta_plain_bytes, c.deltas.size() * FIXED_BLOCK);
  }
}

TEST_F(ChunkStoreTest, WithoutDeltasNothingIsStagedOrCoded) {
  CreateSettings settings;
  settings.delta_on = false;
  start(settings);
  const ByteVector content = random_bytes(4 * FIXED_BLOCK, 11);
  const archive::FileMap a = store(content, true);
  const archive::FileMap b = store(edited_in_every_block(content, 12), true);
  const archive::Archive archive = finish({{a, content.size()}, {b, content.size()}});
  EXPECT_TRUE(archive.index.deltas.empty());
  EXPECT_EQ(stats_.delta_plain_bytes, 0u);
  // This total would be the same with deltas on, so the two checks above are the ones that show
  // the edited file was stored whole.
  EXPECT_EQ(stats_.unique_bytes, 8u * FIXED_BLOCK);
}

TEST_F(ChunkStoreTest, TheColdTierNeverCodesAgainstThePackBeingFilled) {
  // 300 blocks are about 1.17 MiB: two copies fit well within 8 MiB, while one copy alone
  // overflows a 1 MiB pack, which holds 256 blocks.
  const ByteVector content = random_bytes(300 * FIXED_BLOCK, 13);
  for (const std::uint64_t pack_bytes : {std::uint64_t{8} << 20, std::uint64_t{1} << 20}) {
    CreateSettings settings;
    settings.delta_accept_percent = 15;
    settings.delta_tight_level = 19;
    settings.pack_bytes = pack_bytes;
    start(settings);
    const archive::FileMap a = store(content, true);
    const archive::FileMap b = store(edited_in_every_block(content, 14), true);
    const archive::Archive archive = finish({{a, content.size()}, {b, content.size()}});
    for (const archive::DeltaEntry& delta : archive.index.deltas) {
      // A base must lie in a different pack from its delta, whichever pack size is in use.
      EXPECT_NE(archive.chunks[delta.chunk].pack, archive.chunks[delta.base].pack);
    }
    // With 8 MiB packs both copies share the first pack; with 1 MiB packs the
    // edited blocks find their originals in sealed packs.
    EXPECT_EQ(archive.index.deltas.empty(), pack_bytes == (8u << 20)) << pack_bytes;
  }
}

TEST_F(ChunkStoreTest, PaddedTailBlocksAreStagedAndCanServeAsBases) {
  const ByteVector content = random_bytes(FIXED_BLOCK + 3000, 15);
  const archive::FileMap a = store(content, true);
  ByteVector padded_tail(Bytes(content).subspan(FIXED_BLOCK).begin(), Bytes(content).end());
  // Rebuilds the tail as it was stored, 3000 bytes followed by zeros, so that the edited copy
  // resembles chunk 1 over the full block.
  padded_tail.resize(FIXED_BLOCK, 0);
  const archive::FileMap b = store(edited_in_every_block(padded_tail, 16), true);
  EXPECT_EQ(a, (archive::FileMap{archive::Span{0, 1}, archive::Tail{1, 3000}}));
  const archive::Archive archive = finish({{a, content.size()}, {b, FIXED_BLOCK}});
  // The base is the tail chunk, although the first file uses only 3000 of its bytes.
  EXPECT_EQ(delta_pairs(archive), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}}));
}

TEST(ChunkSources, KeptMappingsAndTheStagingArea) {
  ChunkSources sources;
  const ByteVector first = random_bytes(1000, 1);
  const auto staged = sources.stage(first);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->origin, delta::ChunkSource::STAGING);
  const auto second = sources.stage(random_bytes(500, 2));
  ASSERT_TRUE(second);
  // Offsets run on from copy to copy: the first took 1000 bytes, so the second starts there.
  EXPECT_EQ(second->offset, 1000u);
  const auto read = sources.read(*staged, 1000);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::ranges::equal(*read, first));
  // The area ends at 1500, so 501 bytes from offset 1000 reach one byte too far and the read is
  // refused.
  EXPECT_FALSE(sources.read({.origin = delta::ChunkSource::STAGING, .offset = 1000}, 501));
  // A default source means there is none, so it can't be read even for one byte.
  EXPECT_FALSE(sources.read({}, 1));
  EXPECT_FALSE(sources.read({.origin = 0, .offset = 0}, 1));  // nothing kept yet

  // Copies keep running offsets, and stay readable, as the area grows block by block.
  std::vector<std::pair<delta::ChunkSource, ByteVector>> copies;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    // The copies differ in size, from 40000 to 40999 bytes, and together come to about 40 MB, so
    // the area has to grow many times.
    ByteVector copy = random_bytes(40000 + seed, 100 + seed);
    const auto source = sources.stage(copy);
    ASSERT_TRUE(source);
    // The first copy follows the 1000 and 500 bytes staged above; each later one starts where the
    // copy before it ended.
    EXPECT_EQ(source->offset, copies.empty() ? 1500 : copies.back().first.offset + copies.back().second.size());
    copies.emplace_back(*source, std::move(copy));
  }
  // Read back only after the last copy is staged, so that growth which lost or moved earlier bytes
  // would show.
  for (const auto& [source, copy] : copies) {
    const auto bytes = sources.read(source, static_cast<std::uint32_t>(copy.size()));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(std::ranges::equal(*bytes, copy)) << source.offset;
  }

  for (std::size_t i = 0; i < MAX_KEPT_MAPPINGS; ++i) {
    ASSERT_TRUE(sources.can_keep());
    // Origins are handed out as 0, 1, 2 and so on, up to the limit.
    EXPECT_EQ(sources.keep(MappedFile()), i);
  }
  EXPECT_FALSE(sources.can_keep());
  EXPECT_FALSE(sources.read({.origin = 5, .offset = 0}, 1));  // an empty mapping holds nothing
}

TEST_F(ChunkStoreTest, CodeChunksAreStoredFilteredAtTheirFilePositions) {
  const ByteVector bash = read_file("/usr/bin/bash");
  // 40 KiB of code from the middle of the file, then a tail of 1000 bytes.
  const ByteVector code(bash.begin() + 400'000, bash.begin() + 400'000 + 10 * FIXED_BLOCK + 1000);
  struct Case {
    bool bcj_on;
    bool code;
    bool filtered;
  };
  // Filtering needs both the setting and content marked as code; with either one missing, the
  // archive has no filter entries.
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    CreateSettings settings;
    settings.bcj_on = c.bcj_on;
    start(settings);
    auto map = store_->store_content(code, {.fixed = true, .code = c.code});
    ASSERT_TRUE(map);
    const archive::Archive archive = finish({{*map, code.size()}});
    EXPECT_EQ(stats_.bcj_chunks, archive.filters.size());
    EXPECT_EQ(archive.filters.empty(), !c.filtered);
    if (!c.filtered) continue;
    // The pack holds each filtered chunk as the filter made it from the chunk's
    // plain bytes at the chunk's position in the file.
    const archive::PackLayout layout = pack_layout(archive, 0);
    const packs::PackContent stored = packs::decode_pack(archive.stored_pack(0), layout, std::nullopt).value();
    for (const archive::FilterEntry& filter : archive.filters) {
      // The store is fresh and its chunks are numbered in file order, so chunk n begins at n times
      // 4096.
      EXPECT_EQ(filter.position, filter.chunk * FIXED_BLOCK);
      ByteVector plain(FIXED_BLOCK, 0);
      const std::size_t from = filter.chunk * FIXED_BLOCK;
      // The last chunk is the tail: it starts at 40960 and the content ends at 41960, so 1000
      // bytes are copied and the rest stays zero, as in the padded block that was stored.
      std::copy(code.begin() + static_cast<std::ptrdiff_t>(from),
                code.begin() + static_cast<std::ptrdiff_t>(std::min(code.size(), from + FIXED_BLOCK)), plain.begin());
      // The filter runs over the whole block, padding included, because the stored chunk was
      // filtered after padding.
      packs::bcj_x86(plain, filter.position, packs::BcjDirection::Encode);
      const archive::ChunkRef& chunk = archive.chunks[filter.chunk];
      EXPECT_TRUE(std::ranges::equal(stored.bytes().subspan(chunk.offset, chunk.stored_len), plain)) << filter.chunk;
    }
    EXPECT_EQ(*file_map_size(archive, *map), code.size());
  }
}

}  // namespace
}  // namespace kelp::create
