/*
 * Sorts the pieces of one batch into groups and hands them to workers one at a time under a single
 * mutex. The heap holds only group numbers; the weights live in `groups_`, and a group's weight
 * changes only while its number is out of the heap, so the heap order stays valid. Each successful
 * `take` needs one matching `release`, because `busy_` decides whether idle workers wait or leave.
 */
#include "extract/write_queue.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelp::extract {
namespace {

// A piece that creates its file is grouped with the others of its folder, the rest
// with the pieces of their own file.
std::string_view group_key(const Piece& piece, const FileJob& job) {
  const std::string_view folder = parent_folder(job.output);
  return piece.creates_file && !folder.empty() ? folder : std::string_view(job.output);
}

}  // namespace

std::vector<WriteGroup> group_pieces(std::span<const std::uint32_t> selected, std::span<const Piece> pieces,
                                     std::span<const FileJob> jobs) {
  std::vector<WriteGroup> groups;
  std::unordered_map<std::string_view, std::size_t> by_key;
  for (const std::uint32_t number : selected) {
    const Piece& piece = pieces[number];
    // `groups.size()` is the index a new group is about to get; for a known key the stored index
    // is kept.
    const auto [found, added] = by_key.try_emplace(group_key(piece, jobs[piece.job]), groups.size());
    if (added) groups.emplace_back();
    WriteGroup& group = groups[found->second];
    group.pieces.push_back(number);
    group.weight += piece.weight();
  }
  return groups;
}

bool WriteQueue::Lighter::operator()(std::uint32_t a, std::uint32_t b) const {
  return std::pair((*groups)[a].weight, a) < std::pair((*groups)[b].weight, b);
}

WriteQueue::WriteQueue(std::vector<WriteGroup> groups, std::span<const Piece> pieces)
    : groups_(std::move(groups)), pieces_(pieces) {
  for (std::uint32_t g = 0; g < groups_.size(); ++g) heap_.push_back(g);
  std::ranges::make_heap(heap_, Lighter{&groups_});
}

std::optional<WriteQueue::Taken> WriteQueue::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || !heap_.empty() || busy_ == 0; });
  if (stopped_ || heap_.empty()) return std::nullopt;
  std::ranges::pop_heap(heap_, Lighter{&groups_});
  const std::uint32_t g = heap_.back();
  heap_.pop_back();
  WriteGroup& group = groups_[g];
  const std::uint32_t piece = group.pieces[group.next++];
  // Lowered while the group is out of the heap: pieces of 70 and 30 enter at 100 and come back at
  // 30.
  group.weight -= pieces_[piece].weight();
  ++busy_;
  return Taken{g, piece};
}

void WriteQueue::release(std::uint32_t g) {
  const std::lock_guard lock(mutex_);
  --busy_;
  if (!stopped_ && groups_[g].next < groups_[g].pieces.size()) {
    heap_.push_back(g);
    std::ranges::push_heap(heap_, Lighter{&groups_});
  }
  // Needed even when no group goes back: the last release brings `busy_` to 0, which lets the
  // waiting workers finish.
  changed_.notify_all();
}

void WriteQueue::stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace kelp::extract
