#include "extract/write_queue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace kelp::extract {
namespace {

// A piece of job `job` weighing `counted` (+ CREATE_WEIGHT when it creates its file).
Piece piece_of(std::uint32_t job, std::uint64_t counted, bool creates_file) {
  return {.job = job, .counted = counted, .creates_file = creates_file};
}

std::vector<std::uint32_t> all_pieces(std::size_t n) {
  std::vector<std::uint32_t> numbers(n);
  for (std::uint32_t i = 0; i < n; ++i) numbers[i] = i;
  return numbers;
}

TEST(GroupPieces, GroupsSinglePieceFilesByFolderAndOtherPiecesByFile) {
  const std::vector<FileJob> jobs = {
      {"a/x", "out/a/x"}, {"a/big", "out/a/big"}, {"a/y", "out/a/y"}, {"top", "top"}, {"b/z", "out/b/z"}};
  const std::vector<Piece> pieces = {piece_of(0, 10, true),  piece_of(1, 100, false), piece_of(2, 20, true),
                                     piece_of(1, 50, false), piece_of(3, 1, true),    piece_of(4, 0, true)};
  const std::vector<WriteGroup> groups = group_pieces(all_pieces(pieces.size()), pieces, jobs);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].pieces, (std::vector<std::uint32_t>{0, 2}));  // folder out/a
  EXPECT_EQ(groups[0].weight, 30 + 2 * CREATE_WEIGHT);
  EXPECT_EQ(groups[1].pieces, (std::vector<std::uint32_t>{1, 3}));  // file out/a/big
  EXPECT_EQ(groups[1].weight, 150u);
  EXPECT_EQ(groups[2].pieces, (std::vector<std::uint32_t>{4}));  // no folder part: its own path
  EXPECT_EQ(groups[3].pieces, (std::vector<std::uint32_t>{5}));  // folder out/b
  EXPECT_EQ(groups[3].weight, CREATE_WEIGHT);
}

// One group per piece, the pieces weighing `weights`.
struct SingleGroups {
  std::vector<Piece> pieces;
  std::vector<WriteGroup> groups;

  explicit SingleGroups(const std::vector<std::uint64_t>& weights) {
    for (std::uint32_t i = 0; i < weights.size(); ++i) {
      pieces.push_back(piece_of(i, weights[i], false));
      groups.push_back({{i}, 0, weights[i]});
    }
  }
};

TEST(WriteQueue, HandsOutTheHeaviestGroupFirstAndTiesToTheLaterGroup) {
  SingleGroups single({10, 30, 5, 30, 20});
  WriteQueue queue(single.groups, single.pieces);
  std::vector<std::uint32_t> order;
  while (const auto taken = queue.take()) {
    order.push_back(taken->group);
    queue.release(taken->group);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 1, 4, 0, 2}));
}

TEST(WriteQueue, GivesAGroupToOneWorkerAtATimeAndItsPiecesInOrder) {
  // Group 0: a file in three pieces (weights 40, 30, 30); group 1: one piece of 60.
  const std::vector<Piece> pieces = {piece_of(0, 40, false), piece_of(0, 30, false), piece_of(0, 30, false),
                                     piece_of(1, 60, false)};
  WriteQueue queue({{{0, 1, 2}, 0, 100}, {{3}, 0, 60}}, pieces);
  const auto first = queue.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->piece, 0u);
  // Group 0 is out while its piece is written: the other worker gets group 1 even
  // though group 0 still weighs more.
  const auto second = queue.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->piece, 3u);
  queue.release(second->group);

  // With the heap empty and a worker busy, a third worker waits for group 0 to
  // come back rather than stopping.
  std::optional<WriteQueue::Taken> waited;
  std::thread third([&] { waited = queue.take(); });
  queue.release(first->group);
  third.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->piece, 1u);
  queue.release(waited->group);

  const auto last = queue.take();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->piece, 2u);
  queue.release(last->group);
  EXPECT_FALSE(queue.take());
}

TEST(WriteQueue, StopsHandingOutPiecesOnceStopped) {
  SingleGroups single({1, 2, 3});
  WriteQueue queue(single.groups, single.pieces);
  const auto taken = queue.take();
  ASSERT_TRUE(taken);
  std::optional<WriteQueue::Taken> after_stop = WriteQueue::Taken{};
  queue.stop();
  std::thread other([&] { after_stop = queue.take(); });
  other.join();
  EXPECT_FALSE(after_stop);
  queue.release(taken->group);
  EXPECT_FALSE(queue.take());
}

}  // namespace
}  // namespace kelp::extract
