/*
 * Checks how a batch of pieces is sorted into zero, stored, repeated and new ones, and which ids
 * come out beside the roles. The classifier reads the table but adds nothing to it, so each test
 * fills the table first and then compares roles and ids piece by piece. One test covers the four
 * roles, one a batch large enough for parallel hashing, and one the zero check by itself.
 */
#include "create/chunk_classify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "create/chunk_sources.hpp"
#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::random_bytes;

TEST(ClassifyPieces, ZeroStoredRepeatAndNewInPieceOrder) {
  constexpr std::uint32_t B = 4096;
  const ByteVector stored_block = random_bytes(B, 1);
  const ByteVector new_block = random_bytes(B, 2);
  ByteVector buffer;
  append_bytes(buffer, ByteVector(B, 0));
  append_bytes(buffer, new_block);
  append_bytes(buffer, stored_block);
  append_bytes(buffer, new_block);
  append_bytes(buffer, ByteVector(100, 0));
  const std::vector<Piece> pieces = {{0, B, B}, {B, B, B}, {2 * B, B, B}, {3 * B, B, B}, {4 * B, 100, 100}};

  ChunkSources sources;
  ChunkTable table(sources);
  // An unrelated chunk takes number 0, so that the expected 1 for the stored block can't be
  // mistaken for a default value.
  ASSERT_TRUE(table.add(blake3(random_bytes(B, 9)), {.plain_len = B}));
  ASSERT_TRUE(table.add(blake3(stored_block), {.plain_len = B}));

  std::vector<Digest> ids(pieces.size());
  const std::vector<PieceRole> roles = classify_pieces(buffer, pieces, table, ids);
  // The number beside a role depends on the role: Stored carries the chunk number in the table,
  // Repeat the index of the earlier piece in this batch. Piece 3 holds the same bytes as piece 1,
  // hence {Repeat, 1}.
  EXPECT_EQ(roles, (std::vector<PieceRole>{
                       {Role::Zero, 0}, {Role::New, 0}, {Role::Stored, 1}, {Role::Repeat, 1}, {Role::Zero, 0}}));
  EXPECT_EQ(ids[1], blake3(new_block));
  EXPECT_EQ(ids[2], blake3(stored_block));
  EXPECT_EQ(ids[3], blake3(new_block));
  EXPECT_EQ(ids[0], Digest{});  // zero pieces are never hashed
}

TEST(ClassifyPieces, ALargeBatchIsHashedOnThePoolToTheSameIds) {
  // Pieces of uneven sizes, so that the hash groups mix lengths.
  const ByteVector buffer = random_bytes(PARALLEL_HASH_BYTES * 2, 5);
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at < buffer.size();) {
    // Lengths run 1000, 1037, 1074 and so on; the last piece takes whatever is left.
    const std::size_t wanted = 1000 + pieces.size() * 37;
    const auto length = static_cast<std::uint32_t>(std::min(wanted, buffer.size() - at));
    pieces.push_back({at, length, length});
    at += length;
  }
  ChunkSources sources;
  const ChunkTable table(sources);
  std::vector<Digest> ids(pieces.size());
  const std::vector<PieceRole> roles = classify_pieces(buffer, pieces, table, ids);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(roles[i].role, Role::New);
    EXPECT_EQ(ids[i], blake3(Bytes(buffer).subspan(pieces[i].offset, pieces[i].length))) << i;
  }
}

TEST(AllZero, EveryByteMustBeZero) {
  EXPECT_TRUE(all_zero({}));
  EXPECT_TRUE(all_zero(ByteVector(4096, 0)));
  ByteVector last(4096, 0);
  // A nonzero byte at the very end catches a check that stops early.
  last.back() = 1;
  EXPECT_FALSE(all_zero(last));
  EXPECT_FALSE(all_zero(ByteVector(4096, 7)));
}

}  // namespace
}  // namespace kelp::create
