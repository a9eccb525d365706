/*
 * Reads single chunks and whole file maps through a PackCache and compares them with what the
 * builder put in. chunk_bytes() fetches the packs it needs from the cache, and write_file_map()
 * streams a map's segments to a sink and returns a digest of the bytes written. The cache tests
 * rely on pointer identity: the same address means a hit, a different one a fresh decode.
 */
#include "extract/chunk_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "extract/pack_cache.hpp"
#include "extract_fixture.hpp"

namespace kelp::extract {
namespace {

using testing::ArchiveBuilder;
using testing::every_form;
using testing::opened;
using testing::outcome;
using testing::PackForm;
using testing::random_bytes;
using testing::TempDir;

ByteVector copy_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ChunkBytes, ReadsEveryStoredFormThroughCachesOfAnySize) {
  const TempDir dir;
  const ArchiveBuilder builder = every_form();
  const archive::Archive archive = opened(builder, dir);
  std::vector<std::uint32_t> forwards(archive.chunk_count());
  for (std::uint32_t c = 0; c < forwards.size(); ++c) forwards[c] = c;
  // Going backwards asks for the dependent packs 3 and 2 before the packs they are compressed
  // against have been read for their own chunks.
  std::vector<std::uint32_t> backwards(forwards.rbegin(), forwards.rend());
  // Small caches evict references and bases between reads, so every way of
  // getting a reference's filtered form is taken.
  for (const std::size_t capacity : {1, 2, 8}) {
    for (const auto& order : {forwards, backwards}) {
      // A fresh cache for each order, so that no pack is left over from the previous pass.
      // Capacity 8 exceeds the archive's four packs and evicts nothing, while chunk 10 alone draws
      // on all four: its own pack 3, reference 1, its base's pack 2 and that pack's reference 0.
      PackCache cache(archive, capacity);
      for (const std::uint32_t c : order) {
        const auto chunk = chunk_bytes(archive, cache, c);
        ASSERT_TRUE(chunk) << outcome(chunk) << " chunk " << c << " capacity " << capacity;
        EXPECT_EQ(copy_of(chunk->bytes()), builder.plain_of(c)) << "chunk " << c << " capacity " << capacity;
      }
    }
  }
}

TEST(ChunkBytes, ViewsPlainChunksInTheCachedPack) {
  const TempDir dir;
  const archive::Archive archive = opened(every_form(), dir);
  PackCache cache(archive, 4);
  const auto pack = cache.get(1);
  ASSERT_TRUE(pack);
  const auto chunk = chunk_bytes(archive, cache, 4);
  ASSERT_TRUE(chunk);
  // Equal addresses prove that the chunk is a view into the cached pack and not a copy. Chunk 4
  // follows the 12,000 bytes of chunk 3, so the offset is not zero.
  EXPECT_EQ(chunk->bytes().data(), (*pack)->bytes().data() + archive.chunks[4].offset);
}

TEST(ChunkBytes, RefusesBadChunkNumbers) {
  const TempDir dir;
  const archive::Archive archive = opened(every_form(), dir);
  PackCache cache(archive, 1);
  // The counts themselves are the first numbers out of range, 12 for chunks and 4 for packs.
  EXPECT_EQ(outcome(chunk_bytes(archive, cache, archive.chunk_count())), "bad chunk id");
  EXPECT_EQ(outcome(cache.get(archive.pack_count())), "bad pack id");
}

TEST(WriteFileMap, StreamsTheContentAndReturnsItsDigest) {
  const TempDir dir;
  const ArchiveBuilder builder = every_form();
  const archive::Archive archive = opened(builder, dir);
  // Covers each segment kind, with a tail cut from a delta chunk, an empty tail, which is valid,
  // and chunk 8 a second time.
  const archive::FileMap map = {archive::Span{0, 12}, archive::Zero{150000}, archive::Tail{10, 100},
                                archive::Tail{4, 0}, archive::Span{8, 1}};
  ByteVector written;
  std::size_t largest_write = 0;
  PackCache cache(archive, 2);
  const auto digest = write_file_map(archive, cache, map, [&](Bytes bytes) -> Result<void> {
    append_bytes(written, bytes);
    largest_write = std::max(largest_write, bytes.size());
    return {};
  });
  ASSERT_TRUE(digest) << outcome(digest);
  EXPECT_EQ(written, builder.content(map));
  EXPECT_EQ(*digest, blake3(written));
  // The run of 150,000 zeros is longer than this limit, so it has to reach the sink in at least
  // three pieces.
  EXPECT_LE(largest_write, 65536u);
}

TEST(WriteFileMap, StopsAtTheFirstSinkErrorAndChecksTails) {
  const TempDir dir;
  const archive::Archive archive = opened(every_form(), dir);
  PackCache cache(archive, 2);
  int calls = 0;
  const auto failed = write_file_map(archive, cache, {archive::Span{0, 3}}, [&](Bytes) -> Result<void> {
    if (++calls == 2) return fail("disk full");
    return {};
  });
  EXPECT_EQ(outcome(failed), "disk full");
  // The span still has data left at this point, so a sink error must end the stream without
  // another call.
  EXPECT_EQ(calls, 2);
  // Chunk 4 is 7,000 bytes long, so this tail asks for one byte too many. The sink accepts
  // everything, which leaves the tail check as the source of the error.
  const auto too_long =
      write_file_map(archive, cache, {archive::Tail{4, 7001}}, [](Bytes) -> Result<void> { return {}; });
  EXPECT_EQ(outcome(too_long), "bad tail");
}

TEST(PackCache, EvictsThePackInsertedFirstAndKeepsOrderOnHits) {
  const TempDir dir;
  ArchiveBuilder builder;
  for (std::uint64_t p = 0; p < 5; ++p) {
    builder.plain(random_bytes(100, p));
    builder.seal(PackForm::Zstd);
  }
  const archive::Archive archive = opened(builder, dir);
  PackCache cache(archive, 4);
  std::vector<const packs::PackContent*> first_decode;
  // Owning the first decodes keeps their memory from being freed on eviction. Otherwise a later
  // decode could land at the same address and look like a hit.
  std::vector<std::shared_ptr<const packs::PackContent>> held;
  for (std::uint32_t p = 0; p < 4; ++p) {
    held.push_back(*cache.get(p));
    first_decode.push_back(held.back().get());
  }
  EXPECT_EQ(cache.get(0)->get(), first_decode[0]);  // a hit: pack 0 stays oldest
  ASSERT_TRUE(cache.get(4));                          // evicts pack 0
  for (std::uint32_t p = 1; p < 4; ++p) EXPECT_EQ(cache.get(p)->get(), first_decode[p]) << p;
  EXPECT_NE(cache.get(0)->get(), first_decode[0]);  // decoded again, evicting pack 1
  // The hits in the loop above did not renew pack 1: it was still the oldest entry when pack 0
  // came back. Evicting by last use would have dropped another pack.
  EXPECT_NE(cache.get(1)->get(), first_decode[1]);
}

TEST(PackCache, DecodesDependentPacksWhateverHoldsTheReference) {
  const TempDir dir;
  const ArchiveBuilder builder = every_form();
  const archive::Archive archive = opened(builder, dir);
  const auto expect_pack_2 = [&](PackCache& cache, const char* name) {
    const auto pack = cache.get(2);
    ASSERT_TRUE(pack) << outcome(pack) << " " << name;
    // Stops before chunks 7 and 8, whose stored bytes are delta frames and not plain content.
    // Chunk 6 is stored filtered, so its match shows that cached packs hold the unfiltered form.
    for (std::uint32_t c = 5; c < 7; ++c) {
      const Bytes chunk = (*pack)->bytes().subspan(archive.chunks[c].offset, archive.chunks[c].stored_len);
      EXPECT_EQ(copy_of(chunk), builder.plain_of(c)) << name << " chunk " << c;
    }
  };
  PackCache cold(archive, 4);
  expect_pack_2(cold, "reference decoded for it");
  // Here pack 0 is cached unfiltered, but pack 2 was compressed against its filtered bytes, so the
  // filter has to be applied again before decoding.
  PackCache warm(archive, 4);
  ASSERT_TRUE(warm.get(0));
  expect_pack_2(warm, "reference refiltered from the cache");
}

}  // namespace
}  // namespace kelp::extract
