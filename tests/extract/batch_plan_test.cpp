/*
 * Checks the arithmetic that splits an archive into decode batches, from budget units through pack
 * costs to the lookup tables built from the batches. The archives come from shaped_archive(),
 * which fills in tables only, so nothing is decoded. A NeededSet is first given a file map, then
 * told to add references, and only then queried or passed to plan_batches(). A Batch is a
 * half-open range of pack numbers: {0, 2} holds packs 0 and 1.
 */
#include "extract/batch_plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "extract_fixture.hpp"

namespace kelp::extract {
namespace {

using testing::PackShape;
using testing::shaped_archive;

// 32 bits wide, so that 100 * MIB still fits PackShape's chunk lengths; products beyond 32 bits
// must widen an operand first.
constexpr std::uint32_t MIB = 1 << 20;
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

TEST(ExtractBudget, CountsUnitsOfEightMebibytesAndSaturates) {
  struct Case {
    std::uint64_t units;
    std::uint64_t budget;
  };
  // Zero units count as one. 2^41 units of 2^23 bytes make 2^64, one more than 64 bits hold, so
  // 2^41 - 1 is the last count with an exact budget.
  const Case cases[] = {
      {0, 8 * MIB},
      {1, 8 * MIB},
      {64, std::uint64_t{512} * MIB},
      {(std::uint64_t{1} << 41) - 1, ((std::uint64_t{1} << 41) - 1) * 8 * MIB},
      {std::uint64_t{1} << 41, MAX_U64},
      {MAX_U64, MAX_U64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_budget(c.units), c.budget) << c.units;
    EXPECT_EQ(extract_keep_limit(extract_budget(c.units)), c.budget / 2) << c.units;
  }
}

TEST(PlanBatches, FillsEachBatchUpToTheBudget) {
  struct Case {
    const char* name;
    std::vector<PackShape> packs;
    std::uint64_t budget;
    std::vector<Batch> batches;
  };
  // A batch costs its packs' raw lengths plus the references that lie before it. With the early
  // reference, pack 3 alone costs 4 + 4 = 8 MiB and cannot join pack 2. With the outer reference,
  // packs 2 to 4 cost 3 + 4 = 7 MiB; counting pack 0 three times would give 15 and split them.
  const Case cases[] = {
      {"packs of exactly the budget stand alone", {{{8 * MIB}}, {{8 * MIB}}, {{8 * MIB}}}, 8 * MIB, {{0, 1}, {1, 2}, {2, 3}}},
      {"two half-budget packs share a batch", {{{4 * MIB}}, {{4 * MIB}}, {{4 * MIB}}}, 8 * MIB, {{0, 2}, {2, 3}}},
      {"a pack above the budget is decoded alone",
       {{{MIB}}, {{100 * MIB}}, {{MIB}}},
       64 * MIB,
       {{0, 1}, {1, 2}, {2, 3}}},
      {"empty packs cost nothing", {{{}}, {{8 * MIB}}, {{}}, {{}}}, 8 * MIB, {{0, 4}}},
      {"no packs still give one empty batch", {}, 8 * MIB, {{0, 0}}},
      // Pack 3's reference lies in an earlier batch and is decoded again with it.
      {"a reference before the batch counts in it",
       {{{4 * MIB}}, {{4 * MIB}}, {{4 * MIB}}, {{4 * MIB}, 0}},
       8 * MIB,
       {{0, 2}, {2, 3}, {3, 4}}},
      // Packs 3 and 4 share the outer reference 0, paid for once by pack 2's batch.
      {"an outer reference counts once per batch",
       {{{4 * MIB}}, {{4 * MIB}}, {{MIB}, 0}, {{MIB}, 0}, {{MIB}, 0}},
       8 * MIB,
       {{0, 2}, {2, 5}}},
      {"a reference inside the batch costs nothing more",
       {{{2 * MIB}}, {{2 * MIB}, 0}, {{2 * MIB}, 0}, {{2 * MIB}, 1}},
       8 * MIB,
       {{0, 4}}},
  };
  for (const Case& c : cases) {
    const archive::Archive archive = shaped_archive(c.packs);
    EXPECT_EQ(plan_batches(archive, c.budget, nullptr), c.batches) << c.name;
  }
}

// Packs, chunks in brackets:
//   0: [0 1]     1: [2]     2: [3] delta on 1 with neighbours 0 and 2
//   3: [4] compressed against pack 1     4: [5] compressed against pack 0
archive::Archive needed_sample() {
  archive::Archive archive = shaped_archive({{{100, 100}}, {{100}}, {{50}}, {{100}, 1}, {{100}, 0}});
  // The delta is patched in, since shaped_archive() makes plain chunks only. Mask bit 0 stands for
  // base - 1 and bit 1 for base + 1, so 3 selects both.
  archive.chunks[3].base = 1;
  archive.chunks[3].neighbours = 3;
  return archive;
}

TEST(NeededSet, MarksChunksTheirPacksDictionaryPacksAndReferences) {
  const archive::Archive archive = needed_sample();
  struct Case {
    const char* name;
    archive::FileMap map;
    std::vector<std::uint32_t> chunks;
    std::vector<std::uint32_t> packs;
  };
  // Dependencies show up as packs, not as chunks: chunk 3 lies in pack 2, its base 1 and neighbour
  // 0 in pack 0 and its neighbour 2 in pack 1.
  const Case cases[] = {
      {"a plain chunk", {archive::Span{2, 1}}, {2}, {1}},
      {"a delta brings its base and neighbours", {archive::Tail{3, 10}}, {3}, {0, 1, 2}},
      {"a dependent pack brings its reference", {archive::Zero{5}, archive::Span{5, 1}}, {5}, {0, 4}},
      {"references of references are not needed", {archive::Span{4, 1}}, {4}, {1, 3}},
      {"zero runs need nothing", {archive::Zero{1 << 30}}, {}, {}},
  };
  for (const Case& c : cases) {
    NeededSet needed(archive);
    needed.mark_map(c.map);
    needed.mark_references();
    std::vector<std::uint32_t> chunks;
    std::vector<std::uint32_t> packs;
    for (std::uint32_t n = 0; n < archive.chunk_count(); ++n) {
      if (needed.chunk(n)) chunks.push_back(n);
    }
    for (std::uint32_t p = 0; p < archive.pack_count(); ++p) {
      if (needed.pack(p)) packs.push_back(p);
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
    EXPECT_EQ(packs, c.packs) << c.name;
  }
}

TEST(PlanBatches, CountsOnlyNeededPacksAndTheirReferences) {
  // Pack 3 (needed) references pack 0; packs 1 and 2 are not needed and cost
  // nothing, so everything fits one batch; pack 0 is needed as the reference.
  const archive::Archive archive = shaped_archive({{{6 * MIB}}, {{6 * MIB}}, {{6 * MIB}, 1}, {{MIB}, 0}});
  NeededSet needed(archive);
  needed.mark_map({archive::Span{3, 1}});
  needed.mark_references();
  EXPECT_TRUE(needed.pack(0));
  EXPECT_FALSE(needed.pack(1));
  EXPECT_EQ(plan_batches(archive, 8 * MIB, &needed), (std::vector<Batch>{{0, 4}}));
  // Without the set, packs 0 and 1 together come to 12 MiB, pack 2 costs 12 with its reference and
  // pack 3 costs 7, so no two share a batch.
  EXPECT_EQ(plan_batches(archive, 8 * MIB, nullptr), (std::vector<Batch>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
}

TEST(BatchTables, GiveEachPackItsBatchAndEachChunkItsPlainStart) {
  archive::Archive archive = shaped_archive({{{10, 20}}, {{}}, {{5}}, {{7, 1}}});
  archive.chunks[3].plain_len = 700;  // a delta chunk: its plain length counts
  const std::vector<Batch> batches = {{0, 2}, {2, 3}, {3, 4}};
  EXPECT_EQ(batch_table(archive, batches), (std::vector<std::uint32_t>{0, 0, 1, 2}));
  // One entry more than there are chunks: 35 + 700 = 735 starts chunk 4, and the last entry, 736,
  // is the total plain length.
  EXPECT_EQ(chunk_starts(archive), (std::vector<std::uint64_t>{0, 10, 30, 35, 735, 736}));
}

}  // namespace
}  // namespace kelp::extract
