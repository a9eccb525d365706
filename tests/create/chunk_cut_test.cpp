/*
 * Checks how content is cut into pieces and handed to a sink in batches, for fixed blocks and for
 * content-defined chunks. A recording sink keeps the batches, and the tests walk them in order to
 * see that the pieces join up without gaps and that each batch closes at the right size. The fixed
 * cut also returns the offset of a short rest, which it leaves out of the batches. A last test
 * shows that an error from the sink stops either cut and becomes its result.
 */
#include "create/chunk_cut.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::random_bytes;

// The batches a cut hands on.
struct Batches {
  std::vector<std::vector<Piece>> batches;
  // The sink copies the pieces, since a span only borrows them. It also captures this object's
  // address, so the object must outlive the sink and stay in place.
  BatchSink sink() {
    return [this](std::span<const Piece> pieces) -> Result<void> {
      batches.emplace_back(pieces.begin(), pieces.end());
      return {};
    };
  }
};

TEST(CutFixed, WholeBlocksInBatchesThenAnEmptyOrShortLastBatchAndTheRestsOffset) {
  constexpr std::uint32_t B = 4096;
  struct Case {
    std::size_t size;
    std::size_t batch_bytes;
    std::vector<std::size_t> batch_sizes;  // pieces per batch
    std::size_t rest;                      // where the short rest starts
  };
  const Case cases[] = {
      {10000, 1u << 20, {2}, 8192},         // two blocks and a 1808-byte rest
      {5 * B, 2 * B, {2, 2, 1}, 5 * B},    // no rest
      {4 * B, 2 * B, {2, 2, 0}, 4 * B},    // a batch closes at the end: an empty one follows
      {100, 2 * B, {0}, 0},                // only a rest
      {0, 2 * B, {0}, 0},
  };
  for (const Case& c : cases) {
    const ByteVector content(c.size, 1);
    Batches out;
    const auto rest = cut_fixed(content, B, c.batch_bytes, out.sink());
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, c.rest) << c.size;
    std::vector<std::size_t> sizes;
    // Runs on across batches, so a gap or overlap between two batches shows up as well as one
    // inside a batch.
    std::size_t next = 0;
    for (const auto& batch : out.batches) {
      sizes.push_back(batch.size());
      for (const Piece& piece : batch) {
        EXPECT_EQ(piece, (Piece{next, B, B}));
        next += B;
      }
    }
    EXPECT_EQ(sizes, c.batch_sizes) << c.size;
  }
}

TEST(CutCdc, ChunksCoverTheContentWithinTheBoundsInBatches) {
  const ByteVector content = random_bytes(3u << 20, 7);
  const FastCdc cdc(4096, 16384, 65536);
  Batches out;
  ASSERT_TRUE(cut_cdc(content, cdc, 1u << 20, out.sink()));
  // A batch stays below 1 MiB plus one 64 KiB piece, so 3 MiB needs at least three.
  ASSERT_GE(out.batches.size(), 3u);
  std::size_t next = 0;
  for (std::size_t b = 0; b < out.batches.size(); ++b) {
    std::size_t batch_bytes = 0;
    for (const Piece& piece : out.batches[b]) {
      EXPECT_EQ(piece.offset, next);
      EXPECT_EQ(piece.used, piece.length);
      EXPECT_LE(piece.length, 65536u);
      // Only the piece that ends the content may be shorter than the minimum.
      if (piece.offset + piece.length < content.size()) {
        EXPECT_GE(piece.length, 4096u);
      }
      next += piece.length;
      batch_bytes += piece.length;
    }
    // A batch closes with the piece that reaches the batch size.
    if (b + 1 < out.batches.size()) {
      EXPECT_GE(batch_bytes, 1u << 20);
      // Without its last piece the batch was still too small, so it did not close late.
      EXPECT_LT(batch_bytes - out.batches[b].back().length, 1u << 20);
    }
  }
  EXPECT_EQ(next, content.size());
}

TEST(Cut, TheSinksFailureEndsTheCut) {
  const ByteVector content(10 * 4096, 1);
  int calls = 0;
  const BatchSink failing = [&](std::span<const Piece>) -> Result<void> {
    if (++calls == 2) return fail("pack machinery broke");
    return {};
  };
  const auto fixed = cut_fixed(content, 4096, 2 * 4096, failing);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(), "pack machinery broke");
  // Ten blocks at two per batch would mean more calls; stopping at 2 shows that nothing is handed
  // on after the error.
  EXPECT_EQ(calls, 2);
  calls = 0;
  const auto cdc = cut_cdc(random_bytes(1u << 20, 3), FastCdc(1024, 4096, 16384), 64u << 10, failing);
  ASSERT_FALSE(cdc);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kelp::create
