#include "delta/base_selection.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <unordered_map>
#include <random>

#include "support/zstd.hpp"
#include "testing/testing.hpp"

namespace kelp::delta {
namespace {

using testing::edited;
using testing::random_bytes;

// Stored chunks held in memory: each chunk's content lies at its offset inside one
// buffer per source.
class FakeChunks final : public StoredChunks {
 public:
  // The content and the digest are held apart so that a test can replace the content after add and
  // leave the digest stale, as happens when a source file changes.
  struct Chunk {
    StoredChunk info;
    ByteVector content;  // what its source holds now
    Digest id{};         // the digest it was stored with
  };

  // Adds a chunk whose source is `origin` at `offset`; returns its number.
  std::uint32_t add(Bytes content, std::uint32_t origin, std::uint64_t offset, std::uint32_t pack = 0,
                    bool delta = false) {
    // The digest is taken from the bytes as given here and is not updated afterwards.
    chunks_.push_back({.info = {.pack = pack,
                                .plain_len = static_cast<std::uint32_t>(content.size()),
                                .delta = delta,
                                .source = {.origin = origin, .offset = offset}},
                       .content = ByteVector(content.begin(), content.end()),
                       .id = blake3(content)});
    // Chunk numbers are positions in the vector, so they run from 0 in the order of adding; the
    // cases below rely on that.
    return static_cast<std::uint32_t>(chunks_.size() - 1);
  }
  // The reference holds only until the next add, which may move the vector's elements.
  Chunk& at(std::uint32_t n) { return chunks_[n]; }

  std::uint32_t count() const override { return static_cast<std::uint32_t>(chunks_.size()); }
  StoredChunk chunk(std::uint32_t n) const override { return chunks_[n].info; }
  // A chunk whose source does not exist yields nullopt, so it can be listed as a candidate but not
  // read. Otherwise the result is a view into the chunk's own buffer, not a copy.
  std::optional<Bytes> plain_content(std::uint32_t n) const override {
    if (!chunks_[n].info.source.exists()) return std::nullopt;
    return Bytes(chunks_[n].content);
  }
  const Digest& id(std::uint32_t n) const override { return chunks_[n].id; }

 private:
  std::vector<Chunk> chunks_;
};

// Chunks known only by their features, which is all the feature index asks of
// them.
class FeaturesOnly final : public StoredChunks {
 public:
  void set(std::uint32_t n, const SuperFeatures& features) { features_[n] = features; }
  std::uint32_t count() const override { return features_.empty() ? 0 : features_.rbegin()->first + 1; }
  StoredChunk chunk(std::uint32_t) const override { return {}; }
  std::optional<Bytes> plain_content(std::uint32_t) const override { return std::nullopt; }
  const Digest& id(std::uint32_t) const override { return no_id_; }
  SuperFeatures features(std::uint32_t n) const override {
    const auto it = features_.find(n);
    return it == features_.end() ? SuperFeatures{} : it->second;
  }

 private:
  std::map<std::uint32_t, SuperFeatures> features_;
  Digest no_id_{};
};

// Adds `chunks` to `index`, making their features known to `known`.
template <class Chunks>
void insert(FeatureIndex& index, FeaturesOnly& known, const Chunks& chunks) {
  for (const auto& [n, features] : chunks) known.set(n, features);
  index.insert(chunks);
}

// Features with the given values; every other value is unique to this call, so it
// matches nothing.
SuperFeatures features_with(std::initializer_list<std::pair<std::size_t, std::uint64_t>> values) {
  // The counter is static so that filler values differ between calls too. It starts far above the
  // small values that the tests name, the largest being 699, so filler cannot match one of those
  // by accident.
  static std::uint64_t unique = 1'000'000;
  SuperFeatures features{.valid = true};
  // Every slot gets its filler first and the named ones are overwritten after; the other order
  // would wipe the named values.
  for (std::uint64_t& value : features.sf) value = unique++;
  for (const auto& [index, value] : values) features.sf[index] = value;
  return features;
}

// Copies the entries out, so the result stays valid when the argument is a temporary.
std::vector<DeltaCandidate> items(const Candidates& candidates) {
  return {candidates.items().begin(), candidates.items().end()};
}

TEST(FindCandidates, EmptyIndexesFindNothing) {
  const FeaturesOnly no_chunks;
  const FeatureIndex features(no_chunks, false);
  const PieceIndex pieces;
  const std::uint64_t hashes[] = {1, 2, 3};
  EXPECT_EQ(find_candidates(features, pieces, compute_super_features(random_bytes(4096, 1)), hashes).size, 0u);
}

TEST(FindCandidates, TwoDistinctChunksFromSuperFeaturesInMapOrder) {
  FeaturesOnly chunks;
  FeatureIndex index(chunks, false);
  const std::pair<std::uint32_t, SuperFeatures> stored[] = {
      {17, features_with({{0, 1}, {1, 2}})},
      {23, features_with({{8, 9}})},
      {30, features_with({{12, 13}})},
  };
  insert(index, chunks, stored);
  const PieceIndex pieces;
  // Super-features 1 and 2 both give chunk 17; the next different chunk comes from
  // super-feature 9 (tier 3), and the search stops at two.
  const auto found = find_candidates(index, pieces, features_with({{0, 1}, {1, 2}, {8, 9}, {12, 13}}), {});
  EXPECT_EQ(items(found), (std::vector<DeltaCandidate>{{17, FoundBy::Tier1}, {23, FoundBy::Tier3}}));
  const auto tier2 = find_candidates(index, pieces, features_with({{3, stored[0].second.sf[3]}}), {});
  EXPECT_EQ(items(tier2), (std::vector<DeltaCandidate>{{17, FoundBy::Tier2}}));
  EXPECT_EQ(find_candidates(index, pieces, SuperFeatures{}, {}).size, 0u);
}

TEST(FindCandidates, BasicModeProbesTierOneOnly) {
  FeaturesOnly chunks;
  FeatureIndex index(chunks, true);
  const std::pair<std::uint32_t, SuperFeatures> stored[] = {{5, features_with({{2, 7}, {3, 8}})}};
  insert(index, chunks, stored);
  const PieceIndex pieces;
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{3, 8}}), {})), std::vector<DeltaCandidate>{});
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{2, 7}}), {})),
            (std::vector<DeltaCandidate>{{5, FoundBy::Tier1}}));
}

TEST(FindCandidates, LaterInsertsOverwrite) {
  FeaturesOnly chunks;
  FeatureIndex index(chunks, false);
  const std::pair<std::uint32_t, SuperFeatures> first[] = {{1, features_with({{0, 5}})}, {2, features_with({{0, 5}})}};
  insert(index, chunks, first);
  const PieceIndex pieces;
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{0, 5}}), {})),
            (std::vector<DeltaCandidate>{{2, FoundBy::Tier1}}));
  // A group large enough to fill the maps on the pool gives the same answer.
  std::vector<std::pair<std::uint32_t, SuperFeatures>> many;
  for (std::uint32_t n = 100; n < 700; ++n) many.emplace_back(n, features_with({{0, 5}, {5, n}}));
  insert(index, chunks, many);
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{0, 5}, {5, 300}}), {})),
            (std::vector<DeltaCandidate>{{699, FoundBy::Tier1}, {300, FoundBy::Tier2}}));
}

TEST(FindCandidates, ValuesSharingAFingerprintStayApart) {
  // Two values of super-feature 1 with one fingerprint, found by the birthday
  // bound among a few hundred thousand.
  std::unordered_map<std::uint32_t, std::uint64_t> seen;
  std::mt19937_64 random(5);
  std::uint64_t a = 0, b = 0;
  while (b == 0) {
    const std::uint64_t value = random();
    const auto [it, inserted] = seen.try_emplace(FeatureIndex::fingerprint(value), value);
    if (!inserted) std::tie(a, b) = std::pair(it->second, value);
  }
  FeaturesOnly chunks;
  FeatureIndex index(chunks, false);
  const std::pair<std::uint32_t, SuperFeatures> stored[] = {{3, features_with({{0, a}})},
                                                            {4, features_with({{0, b}})}};
  insert(index, chunks, stored);
  const PieceIndex pieces;
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{0, a}}), {})),
            (std::vector<DeltaCandidate>{{3, FoundBy::Tier1}}));
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{0, b}}), {})),
            (std::vector<DeltaCandidate>{{4, FoundBy::Tier1}}));
  // A chunk whose content can no longer be read is never a candidate.
  chunks.set(4, SuperFeatures{});
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{0, b}}), {})), std::vector<DeltaCandidate>{});
}

TEST(FindCandidates, PieceIndexAddsTheMostFrequentChunk) {
  const FeaturesOnly no_chunks;
  const FeatureIndex features(no_chunks, false);
  PieceIndex pieces;
  const std::uint64_t of_5[] = {50, 51};
  const std::uint64_t of_9[] = {90, 91};
  pieces.insert(of_5, 5);
  pieces.insert(of_9, 9);
  // Hits [5, 9, 9, 5]: a tie, so the chunk found first wins.
  const std::uint64_t tie[] = {50, 90, 91, 51, 77};
  EXPECT_EQ(items(find_candidates(features, pieces, SuperFeatures{}, tie)),
            (std::vector<DeltaCandidate>{{5, FoundBy::Pieces}}));
  const std::uint64_t more_9[] = {50, 90, 91};
  EXPECT_EQ(pieces.best_match(more_9), 9u);
  const std::uint64_t none[] = {1, 2};
  EXPECT_EQ(pieces.best_match(none), std::nullopt);

  // A piece match that is already a candidate is not added twice.
  FeaturesOnly chunks;
  FeatureIndex index(chunks, false);
  const std::pair<std::uint32_t, SuperFeatures> stored[] = {{5, features_with({{0, 1}})}};
  insert(index, chunks, stored);
  EXPECT_EQ(items(find_candidates(index, pieces, features_with({{0, 1}}), tie)),
            (std::vector<DeltaCandidate>{{5, FoundBy::Tier1}}));
}

// Bit 0 of the mask stands for the chunk before the base and bit 1 for the one after. A neighbour
// counts if it is no delta, has the base's origin and touches it without a gap. In "gap before",
// chunk 0 ends at 4096 but the base starts at 5000, so bit 0 is off; the base ends at 5000 + 4096
// = 9096, where chunk 2 starts, so the mask is 2.
TEST(NeighbourMask, NeighboursContinueTheBaseInTheSameSource) {
  const ByteVector a = random_bytes(4096, 1), b = random_bytes(4096, 2), c = random_bytes(4096, 3);
  struct Case {
    const char* name;
    // The lambdas capture the three buffers by reference, so those must outlive the loop that runs
    // them.
    std::function<void(FakeChunks&)> build;  // adds chunks 0, 1, 2; chunk 1 is the base
    std::uint8_t mask;
  };
  const Case cases[] = {
      {"both sides", [&](FakeChunks& s) { s.add(a, 0, 0), s.add(b, 0, 4096), s.add(c, 0, 8192); }, 3},
      {"before is a delta", [&](FakeChunks& s) { s.add(a, 0, 0, 0, true), s.add(b, 0, 4096), s.add(c, 0, 8192); }, 2},
      {"after from another file", [&](FakeChunks& s) { s.add(a, 0, 0), s.add(b, 0, 4096), s.add(c, 1, 8192); }, 1},
      {"gap before", [&](FakeChunks& s) { s.add(a, 0, 0), s.add(b, 0, 5000), s.add(c, 0, 9096); }, 2},
      {"after not adjacent", [&](FakeChunks& s) { s.add(a, 0, 0), s.add(b, 0, 4096), s.add(c, 0, 9000); }, 1},
      {"staging on both sides",
       [&](FakeChunks& s) {
         // Staging is an origin like a file: chunks at consecutive offsets in it continue each
         // other.
         s.add(a, ChunkSource::STAGING, 0), s.add(b, ChunkSource::STAGING, 4096), s.add(c, ChunkSource::STAGING, 8192);
       },
       3},
      {"no sources", [&](FakeChunks& s) { s.add(a, ChunkSource::NONE, 0), s.add(b, 0, 4096), s.add(c, ChunkSource::NONE, 8192); }, 0},
  };
  for (const Case& test : cases) {
    FakeChunks chunks;
    test.build(chunks);
    EXPECT_EQ(neighbour_mask(chunks, 1), test.mask) << test.name;
  }
}

TEST(NeighbourMask, DictionaryStaysWithinTheLimit) {
  FakeChunks chunks;
  const ByteVector big = random_bytes(200000, 1), small = random_bytes(50000, 2), fits = random_bytes(12144, 3);
  chunks.add(small, 0, 0);
  chunks.add(big, 0, 50000);
  chunks.add(fits, 0, 250000);
  // 200000 + 50000 + 12144 = 262144: both fit exactly.
  EXPECT_EQ(neighbour_mask(chunks, 1), 3);
  // One byte more makes 262145, over the limit, so the chunk after is dropped while the one before
  // still fits with 250000. Changing plain_len is enough, because the mask follows from the
  // recorded lengths and not from the content.
  chunks.at(2).info.plain_len += 1;
  EXPECT_EQ(neighbour_mask(chunks, 1), 1);
  // The first chunk and the last stored one have only one side.
  EXPECT_EQ(neighbour_mask(chunks, 0), 2);
  FakeChunks alone;
  // This base exceeds the limit by itself and has no neighbours; the answer is an empty mask, not
  // a failure.
  alone.add(random_bytes(300000, 4), 0, 0);
  EXPECT_EQ(neighbour_mask(alone, 0), 0);
}

Candidates one_candidate(std::uint32_t chunk, FoundBy found_by = FoundBy::Tier2) {
  Candidates candidates;
  candidates.list[candidates.size++] = {chunk, found_by};
  return candidates;
}

// The final 0 is the chunk number, which serves only to name the chunk in error messages. A failed
// decode is recorded and gives an empty vector, so the caller's comparison fails too instead of
// reading a missing value.
ByteVector decode(Bytes dictionary, const DeltaChoice& choice, std::size_t plain_len) {
  const DecompressionContext ctx(ZSTD_createDCtx());
  auto plain = decode_delta(ctx.get(), dictionary, choice.frame, static_cast<std::uint32_t>(plain_len), 0);
  EXPECT_TRUE(plain);
  return plain ? *plain : ByteVector{};
}

TEST(ChooseBase, CodesAgainstTheBaseAndItsNeighbours) {
  FakeChunks chunks;
  const ByteVector before = random_bytes(8000, 1), base = random_bytes(8000, 2), after = random_bytes(8000, 3);
  chunks.add(before, 0, 0);
  chunks.add(base, 0, 8000);
  chunks.add(after, 0, 16000);
  const ByteVector plain = edited(base, 4);
  const auto choice = choose_base(chunks, plain, one_candidate(1), 7, {});
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->base, 1u);
  EXPECT_EQ(choice->mask, 3);
  EXPECT_EQ(choice->found_by, FoundBy::Tier2);
  // The order is before, after, base, with the base last. Matches in the frame are distances back
  // from the content, so any other order would make them point at different bytes.
  ByteVector dictionary = before;
  append_bytes(dictionary, after);
  append_bytes(dictionary, base);
  EXPECT_EQ(decode(dictionary, *choice, plain.size()), plain);

  // Basic mode: the base alone.
  const auto basic = choose_base(chunks, plain, one_candidate(1), 7, {.basic = true});
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->mask, 0);
  EXPECT_EQ(decode(base, *basic, plain.size()), plain);
}

TEST(ChooseBase, TriesCandidatesInOrderAndSkipsTheUnusable) {
  FakeChunks chunks;
  const ByteVector base = random_bytes(8000, 1);
  // Three of the four chunks hold the same good base, so only their circumstances set them apart:
  // no source, the open pack 9, or the closed pack 3. Their origins all differ, so none has a
  // neighbour and the base alone is the dictionary at the end.
  const std::uint32_t unrelated = chunks.add(random_bytes(8000, 2), 0, 0);
  const std::uint32_t unreadable = chunks.add(base, ChunkSource::NONE, 0);
  const std::uint32_t in_open_pack = chunks.add(base, 1, 0, 9);
  const std::uint32_t good = chunks.add(base, 2, 0, 3);
  const ByteVector plain = edited(base, 5);
  Candidates candidates;
  for (const std::uint32_t n : {unrelated, unreadable, in_open_pack}) candidates.list[candidates.size++] = {n, FoundBy::Tier1};
  // Without the cold tier, a base in the open pack is fine.
  auto choice = choose_base(chunks, plain, candidates, 9, {});
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->base, in_open_pack);
  // The cold tier skips it; nothing else is usable.
  const BaseSelectionSettings cold{.trial = {.accept_percent = 15, .tight_level = 19}};
  EXPECT_FALSE(choose_base(chunks, plain, candidates, 9, cold));
  // The list is now unrelated, unreadable, good. The first two fail as before, and the third is
  // taken together with its own FoundBy value.
  candidates.list[2] = {good, FoundBy::Pieces};
  choice = choose_base(chunks, plain, candidates, 9, cold);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->base, good);
  EXPECT_EQ(choice->found_by, FoundBy::Pieces);
  EXPECT_EQ(decode(base, *choice, plain.size()), plain);
}

TEST(ChooseBase, ABaseWhoseSourceChangedSinceItWasStoredIsNotUsed) {
  FakeChunks chunks;
  const ByteVector base = random_bytes(8000, 1);
  chunks.add(base, 0, 0);
  const ByteVector plain = edited(base, 2);
  // Shows that the base is usable while unchanged, so the refusal below can only come from the
  // rewritten content.
  ASSERT_TRUE(choose_base(chunks, plain, one_candidate(0), 0, {}));
  // The file was rewritten in place: its content now differs from the stored chunk.
  chunks.at(0).content = edited(base, 3);
  EXPECT_FALSE(choose_base(chunks, plain, one_candidate(0), 0, {}));
}

}  // namespace
}  // namespace kelp::delta
