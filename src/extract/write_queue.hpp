// The schedule of the writers of one batch: pieces grouped so that no two
// workers touch one file at a time, and the groups handed out heaviest first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "extract/pieces.hpp"

namespace kelp::extract {

// Pieces written one after another by one worker at a time.
struct WriteGroup {
  std::vector<std::uint32_t> pieces;  // piece numbers, in order
  std::size_t next = 0;               // the next piece to hand out
  std::uint64_t weight = 0;           // of the pieces not yet handed out
};

// Groups the `selected` pieces (numbers into `pieces`, in order): a file written
// in several pieces is a group of its own; single-piece files, which create
// their file, are grouped by folder. Groups are numbered in order of formation.
[[nodiscard]] std::vector<WriteGroup> group_pieces(std::span<const std::uint32_t> selected,
                                                   std::span<const Piece> pieces, std::span<const FileJob> jobs);

// The max-heap of write groups that the workers of one batch share. The heaviest
// group goes first, so that large files do not end last; among equal weights the
// group formed later. A group taken by a worker is out of the heap until the
// worker releases it, so its pieces are written one at a time and in order.
class WriteQueue {
 public:
  struct Taken {
    std::uint32_t group = 0;
    std::uint32_t piece = 0;
  };

  WriteQueue(std::vector<WriteGroup> groups, std::span<const Piece> pieces);

  // The next piece of the heaviest group. With the heap empty it waits while other
  // workers are busy, since they may put their groups back; nothing once all work
  // is done or the queue is stopped.
  [[nodiscard]] std::optional<Taken> take();
  // Ends a worker's piece; its group goes back while it has pieces left.
  void release(std::uint32_t group);
  // Makes every `take` return nothing from now on.
  void stop();

 private:
  // Heap order: by weight, then by formation.
  struct Lighter {
    const std::vector<WriteGroup>* groups;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
  };

  std::vector<WriteGroup> groups_;
  std::span<const Piece> pieces_;
  std::vector<std::uint32_t> heap_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
  bool stopped_ = false;
};

}  // namespace kelp::extract
