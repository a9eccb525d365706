#include "packs/reference_packs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "pack_fixture.hpp"
#include "packs/pack_codec.hpp"
#include "packs/pack_job.hpp"

namespace kelp::packs {
namespace {

using testing::edited;
using testing::random_bytes;
using testing::TempDir;

SharedBytes shared(ByteVector bytes) { return std::make_shared<const ByteVector>(std::move(bytes)); }

TEST(ChooseReference, APackNeedsHalfAPercentOfTheDistinctValues) {
  U64Map registered;
  for (std::uint64_t v = 0; v < 5; ++v) registered.insert(v, 3);
  std::vector<std::uint64_t> distinct(1000);
  for (std::uint64_t v = 0; v < 1000; ++v) distinct[v] = v;
  EXPECT_EQ(choose_reference(distinct, registered), 3u);  // 5 × 1000 ≥ 1000 × 5
  registered.insert(4, 9);
  EXPECT_EQ(choose_reference(distinct, registered), std::nullopt);  // pack 3 has 4 votes
  EXPECT_EQ(choose_reference({}, registered), std::nullopt);
}

TEST(ChooseReference, TheHigherPackWinsATie) {
  U64Map registered;
  for (std::uint64_t v = 0; v < 14; ++v) registered.insert(v, v % 2 == 0 ? 8 : 2);
  std::vector<std::uint64_t> distinct = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 100, 101};
  EXPECT_EQ(choose_reference(distinct, registered), 8u);
}

TEST(RefPackCache, EvictsTheOldestWrittenPacksOnly) {
  RefPackCache cache(100);
  EXPECT_TRUE(cache.insert(0, shared(ByteVector(40)), 0).empty());
  EXPECT_TRUE(cache.insert(1, shared(ByteVector(40)), 0).empty());
  // Over budget, but nothing is written yet: everything stays.
  EXPECT_TRUE(cache.insert(2, shared(ByteVector(40)), 0).empty());
  EXPECT_EQ(cache.packs(), (std::vector<std::uint32_t>{0, 1, 2}));
  // Pack 1 is touched; with packs 0 and 1 written, the oldest written one goes.
  EXPECT_NE(cache.find_and_touch(1), nullptr);
  EXPECT_EQ(cache.packs(), (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(cache.insert(3, shared(ByteVector(10)), 2).size(), 1u);
  EXPECT_EQ(cache.packs(), (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_EQ(cache.bytes(), 90u);
  // A pack already held changes nothing.
  EXPECT_TRUE(cache.insert(3, shared(ByteVector(50)), 4).empty());
  EXPECT_EQ(cache.bytes(), 90u);
  EXPECT_EQ(cache.find_and_touch(0), nullptr);
}

// Feature values 0 .. n - 1 shifted by `first`.
std::vector<std::uint64_t> values(std::uint64_t first, std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = first; v < first + n; ++v) out.push_back(v);
  return out;
}

WrittenPacks written(std::uint32_t count) {
  return {.count = count,
          .entry = [](std::uint32_t r) { return archive::PackEntry{.offset = 8 + r, .stored_len = r}; }};
}

TEST(ReferencePacks, SourcesComeFromTheCacheTheArchiveOrNowhere) {
  ReferencePacks references(100);
  const SharedBytes content = shared(ByteVector(60));
  // Pack 0 gets no reference: it registers its values and enters the cache.
  auto choice = references.seal(0, values(0, 100), content, written(0));
  EXPECT_TRUE(std::holds_alternative<RefNone>(choice.source));
  // Pack 1 shares pack 0's values: pack 0 is still cached.
  choice = references.seal(1, values(0, 100), content, written(0));
  ASSERT_TRUE(std::holds_alternative<RefInMemory>(choice.source));
  EXPECT_EQ(choice.reference_pack, 0u);
  // A pack sealed with a reference registers nothing: pack 2 shares only pack 1's
  // other values and gets no reference; it then pushes pack 0, written, out.
  choice = references.seal(2, values(1000, 100), shared(ByteVector(60)), written(1));
  EXPECT_TRUE(std::holds_alternative<RefNone>(choice.source));
  EXPECT_EQ(choice.evicted.size(), 1u);
  // Pack 0 is written and gone from the cache: it is read back.
  choice = references.seal(3, values(0, 100), content, written(1));
  ASSERT_TRUE(std::holds_alternative<RefReread>(choice.source));
  EXPECT_EQ(std::get<RefReread>(choice.source).entry, (archive::PackEntry{.offset = 8}));
  // Neither cached nor written: no source, and the job is not tried.
  choice = references.seal(4, values(0, 100), content, written(0));
  EXPECT_TRUE(std::holds_alternative<RefNone>(choice.source));
  EXPECT_EQ(choice.reference_pack, 0u);
}

TEST(ReferencePacks, ABoundedVoteMapForgetsOldPacksFirst) {
  // Room for about 1,600 values: 40 packs of 100 distinct values overflow it, the
  // last pack's values still find it.
  ReferencePacks references(1u << 20, 2048 * U64Map::SLOT_BYTES);
  const SharedBytes content = shared(ByteVector(10));
  for (std::uint32_t pack = 0; pack < 40; ++pack) {
    EXPECT_EQ(references.votes_bounded(), pack > 16) << pack;
    (void)references.seal(pack, values(1000 * pack, 100), content, written(0));
  }
  const auto choice = references.seal(40, values(1000 * 39, 100), content, written(0));
  EXPECT_EQ(choice.reference_pack, 39u);
}

TEST(ReferencePacks, ContentsReadBackEnterTheCache) {
  ReferencePacks references(100);
  (void)references.seal(0, values(0, 100), shared(ByteVector(60)), written(0));
  (void)references.seal(1, values(1000, 100), shared(ByteVector(60)), written(1));  // evicts pack 0
  WrittenPacks with_read_back = written(2);
  with_read_back.read_back.emplace_back(0, shared(ByteVector(60)));
  const auto choice = references.seal(2, values(0, 100), shared(ByteVector(10)), std::move(with_read_back));
  EXPECT_TRUE(std::holds_alternative<RefInMemory>(choice.source));
}

PackJob job_with(RefSource source, const ByteVector& content) {
  return {.pack = 1, .content = shared(content), .reference = std::move(source), .reference_pack = 0};
}

ByteVector decode(const PackOutcome& outcome, Bytes reference) {
  const archive::PackLayout layout{.number = 1,
                                   .entry = {.stored_len = static_cast<std::uint32_t>(outcome.frame.size()),
                                             .raw_len = static_cast<std::uint32_t>(outcome.content->size())},
                                   .reference = outcome.reference_used};
  const PackContent content = decode_pack(outcome.frame, layout, reference).value();
  return {content.bytes().begin(), content.bytes().end()};
}

TEST(EncodePack, CompressesAgainstTheReferenceWhenItPays) {
  const ByteVector reference = random_bytes(2'000'000, 1);
  const ByteVector content = edited(reference, 2);
  const PackOutcome outcome = encode_pack(job_with(RefInMemory{shared(reference)}, content), {}, {});
  ASSERT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.tried);
  EXPECT_EQ(outcome.reference_used, 0u);
  EXPECT_LT(outcome.frame.size(), 10'000u);
  EXPECT_EQ(decode(outcome, reference), content);

  // Against an unrelated reference, random content does not shrink to 97 %: the
  // pack is stored plainly (here raw, since it does not compress at all).
  const ByteVector noise = random_bytes(100'000, 3);
  const PackOutcome plain = encode_pack(job_with(RefInMemory{shared(random_bytes(100'000, 4))}, noise), {}, {});
  EXPECT_TRUE(plain.tried);
  EXPECT_EQ(plain.reference_used, std::nullopt);
  EXPECT_TRUE(plain.raw);
}

TEST(EncodePack, ReadsWrittenReferencesBackAndDropsUnreadableOnes) {
  TempDir dir;
  const ByteVector reference = random_bytes(500'000, 5);
  const ByteVector content = edited(reference, 6);
  // The archive holds the reference raw at offset 8.
  ByteVector archive(8, 'k');
  append_bytes(archive, reference);
  testing::write_file(dir / "a.kelp", archive);
  const auto reader = open_read_only(dir / "a.kelp").value();
  const PackSettings settings{.archive_reader = reader.get()};
  const auto entry = archive::PackEntry{.offset = 8, .stored_len = 500'000, .raw_len = 500'000, .raw = true};

  const PackOutcome outcome = encode_pack(job_with(RefReread{entry}, content), settings, {});
  EXPECT_EQ(outcome.reference_used, 0u);
  ASSERT_NE(outcome.read_back, nullptr);
  EXPECT_EQ(*outcome.read_back, reference);
  EXPECT_EQ(decode(outcome, reference), content);

  // A reference that cannot be read back: a plain pack, still counted as tried.
  const PackOutcome unread = encode_pack(
      job_with(RefReread{archive::PackEntry{.offset = 1'000'000, .stored_len = 10, .raw_len = 10, .raw = true}},
               content),
      settings, {});
  EXPECT_FALSE(unread.error);
  EXPECT_TRUE(unread.tried);
  EXPECT_EQ(unread.reference_used, std::nullopt);
  EXPECT_EQ(unread.read_back, nullptr);
}

}  // namespace
}  // namespace kelp::packs
