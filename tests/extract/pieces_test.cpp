/*
 * Checks how plan_pieces cuts the segment map of a file into pieces of about 32 MiB, and what it
 * records for each piece. A test shapes an archive from bare chunk sizes, plans one file through
 * plan_one, and compares the result field by field in expect_pieces. The last test calls
 * plan_pieces directly, because it needs two jobs. Expected values are worked out by hand from the
 * chunk sizes.
 */
#include "extract/pieces.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "extract/batch_plan.hpp"
#include "extract_fixture.hpp"

namespace kelp::extract {
namespace {

using testing::PackShape;
using testing::shaped_archive;

constexpr std::uint32_t KIB = 1 << 10;
constexpr std::uint32_t MIB = 1 << 20;

// What a test expects of one piece.
struct Expected {
  archive::FileMap segments;
  std::uint64_t start = 0;
  // Bytes that weigh towards the 32 MiB limit. A long zero run adds none, so this can be less than
  // the length the piece covers.
  std::uint64_t counted = 0;
  std::uint32_t first_batch = 0;
  // Inclusive, so a piece needing a single batch has it equal to first_batch. A piece without
  // chunks leaves both at 0.
  std::uint32_t last_batch = 0;
  // True in these cases only where the piece is the sole one of its file; the first of several
  // does not get it.
  bool creates_file = false;
};

// Plans the pieces of one file with map `map`, each pack its own batch.
PiecePlan plan_one(const archive::Archive& archive, archive::FileMap map) {
  // The job below holds a pointer to this entry, so it must stay alive through the plan_pieces
  // call. Its size is left at 0: the expected pieces follow from the map alone.
  const archive::Entry entry{"f", 0100644, 0, archive::File{0, std::move(map), {}}};
  const std::vector<FileJob> jobs = {{"f", "out/f", &entry}};
  std::vector<std::uint32_t> batch_of_pack(archive.pack_count());
  // With batch p equal to pack p, the expected batch numbers can be read as pack numbers.
  for (std::uint32_t p = 0; p < archive.pack_count(); ++p) batch_of_pack[p] = p;
  return plan_pieces(archive, chunk_starts(archive), batch_of_pack, jobs);
}

void expect_pieces(const PiecePlan& plan, const std::vector<Expected>& expected, const char* name) {
  // Must be fatal, since the loop indexes plan.pieces by the expected count.
  ASSERT_EQ(plan.pieces.size(), expected.size()) << name;
  EXPECT_EQ(plan.piece_counts, std::vector<std::uint32_t>{static_cast<std::uint32_t>(expected.size())}) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Piece& piece = plan.pieces[i];
    EXPECT_EQ(piece.segments, expected[i].segments) << name << " piece " << i;
    EXPECT_EQ(piece.start, expected[i].start) << name << " piece " << i;
    EXPECT_EQ(piece.counted, expected[i].counted) << name << " piece " << i;
    EXPECT_EQ(piece.first_batch, expected[i].first_batch) << name << " piece " << i;
    EXPECT_EQ(piece.last_batch, expected[i].last_batch) << name << " piece " << i;
    EXPECT_EQ(piece.creates_file, expected[i].creates_file) << name << " piece " << i;
  }
}

TEST(PlanPieces, CutsALargeSpanIntoPiecesOf32MiB) {
  // 100 MiB of 4 KiB chunks in one pack.
  const archive::Archive archive = shaped_archive({{std::vector<std::uint32_t>(25600, 4 * KIB)}});
  // 32 MiB / 4 KiB = 8192 chunks a piece; 25600 = 3 * 8192 + 1024, which leaves 4 MiB for the
  // last.
  expect_pieces(plan_one(archive, {archive::Span{0, 25600}}),
                {{{archive::Span{0, 8192}}, 0, 32 * MIB},
                 {{archive::Span{8192, 8192}}, 32 * MIB, 32 * MIB},
                 {{archive::Span{16384, 8192}}, 64 * MIB, 32 * MIB},
                 {{archive::Span{24576, 1024}}, 96 * MIB, 4 * MIB}},
                "4 KiB chunks");
}

TEST(PlanPieces, LetsAPieceOvershootByLessThanItsLastChunk) {
  // Twelve 3 MiB chunks: ten fill 30 MiB of the room, one more chunk goes over.
  const archive::Archive archive = shaped_archive({{std::vector<std::uint32_t>(12, 3 * MIB)}});
  // After ten chunks 2 MiB of room remain, so the eleventh goes in whole, as a span of its own
  // that is not merged with the first: 30 + 3 = 33 MiB.
  expect_pieces(
      plan_one(archive, {archive::Span{0, 12}}),
      {{{archive::Span{0, 10}, archive::Span{10, 1}}, 0, 33 * MIB}, {{archive::Span{11, 1}}, 33 * MIB, 3 * MIB}},
      "3 MiB chunks");
}

TEST(PlanPieces, HandlesZeroRunsTailsAndEmptyMaps) {
  // Chunks 0 (40 MiB) in pack 0, 1 and 2 (1 MiB each) in packs 1 and 2.
  const archive::Archive archive = shaped_archive({{{40 * MIB}}, {{MIB}}, {{MIB}}});
  struct Case {
    const char* name;
    archive::FileMap map;
    std::vector<Expected> pieces;
  };
  // Batches are the lowest and highest needed, not the first and last met: chunks 1 and 2 followed
  // by a tail of chunk 0 give 0 to 2. Zero runs need no batch, so a piece opening with one takes
  // first_batch from its chunk.
  const Case cases[] = {
      {"an empty map gets one empty piece", {}, {{{}, 0, 0, 0, 0, true}}},
      {"a long zero run is one uncounted piece",
       {archive::Zero{std::uint64_t{1} << 30}},
       {{{archive::Zero{std::uint64_t{1} << 30}}, 0, 0, 0, 0, true}}},
      {"a zero run below 1 MiB counts",
       {archive::Zero{MIB - 1}, archive::Span{1, 1}},
       {{{archive::Zero{MIB - 1}, archive::Span{1, 1}}, 0, 2 * MIB - 1, 1, 1, true}}},
      {"a piece closes after a segment reaching 32 MiB",
       {archive::Tail{0, 33 * MIB}, archive::Zero{10}, archive::Span{2, 1}},
       {{{archive::Tail{0, 33 * MIB}}, 0, 33 * MIB, 0, 0},
        {{archive::Zero{10}, archive::Span{2, 1}}, 33 * MIB, MIB + 10, 2, 2}}},
      {"a map ending at a close has no trailing piece",
       {archive::Span{1, 2}, archive::Tail{0, 30 * MIB}},
       {{{archive::Span{1, 2}, archive::Tail{0, 30 * MIB}}, 0, 32 * MIB, 0, 2, true}}},
      {"a chunk larger than the room goes in whole",
       {archive::Span{2, 1}, archive::Span{0, 2}},
       {{{archive::Span{2, 1}, archive::Span{0, 1}}, 0, 41 * MIB, 0, 2}, {{archive::Span{1, 1}}, 41 * MIB, MIB, 1, 1}}},
  };
  for (const Case& c : cases) expect_pieces(plan_one(archive, c.map), c.pieces, c.name);
}

TEST(PlanPieces, SkipsInactiveJobsAndNumbersPiecesByJob) {
  const archive::Archive archive = shaped_archive({{{MIB, MIB}}});
  const archive::Entry first{"a", 0100644, 0, archive::File{0, {archive::Span{0, 1}}, {}}};
  const archive::Entry second{"b", 0100644, 0, archive::File{0, {archive::Span{1, 1}}, {}}};
  const std::vector<FileJob> jobs = {{"a", "out/a", &first, false}, {"b", "out/b", &second}};
  const PiecePlan plan = plan_pieces(archive, chunk_starts(archive), std::vector<std::uint32_t>{0}, jobs);
  // The inactive job keeps its slot with a count of 0, so piece_counts stays indexed by job.
  EXPECT_EQ(plan.piece_counts, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(plan.pieces.size(), 1u);
  // The number is the position in jobs, not among the active ones, which would be 0 here.
  EXPECT_EQ(plan.pieces[0].job, 1u);
}

}  // namespace
}  // namespace kelp::extract
