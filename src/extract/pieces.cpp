#include "extract/pieces.hpp"

#include <algorithm>
#include <limits>

namespace kelp::extract {
namespace {

constexpr std::uint32_t NO_BATCH = std::numeric_limits<std::uint32_t>::max();

// Cuts one job's map into pieces appended to `out`.
class PieceCutter {
 public:
  PieceCutter(const archive::Archive& archive, std::span<const std::uint64_t> chunk_start,
              std::span<const std::uint32_t> batch_of_pack, std::uint32_t job, std::vector<Piece>& out)
      : archive_(archive),
        chunk_start_(chunk_start),
        batch_of_pack_(batch_of_pack),
        out_(out),
        first_piece_(out.size()) {
    open_piece(job, 0);
  }

  void add(const archive::Segment& segment) {
    if (const auto* span = std::get_if<archive::Span>(&segment)) {
      add_span(*span);
    } else if (const auto* zero = std::get_if<archive::Zero>(&segment)) {
      add_counted(segment, zero->len < HOLE_MIN ? zero->len : 0, zero->len);
    } else {
      const auto& tail = std::get<archive::Tail>(segment);
      add_counted(segment, tail.len, tail.len);
      note_chunk(tail.chunk);
    }
    if (current_.counted >= PIECE_LEN) close_piece();
  }

  // Keeps the open piece unless it is empty and the file already has pieces, and
  // returns the number of pieces of the file.
  std::uint32_t finish() {
    if (!current_.segments.empty() || out_.size() == first_piece_) close_piece();
    const std::size_t count = out_.size() - first_piece_;
    if (count == 1) out_.back().creates_file = true;
    return static_cast<std::uint32_t>(count);
  }

 private:
  void open_piece(std::uint32_t job, std::uint64_t start) {
    current_ = Piece{.job = job, .start = start, .first_batch = NO_BATCH};
  }

  void close_piece() {
    if (current_.first_batch == NO_BATCH) current_.first_batch = current_.last_batch = 0;
    const std::uint32_t job = current_.job;
    out_.push_back(std::move(current_));
    open_piece(job, offset_);
  }

  void add_counted(const archive::Segment& segment, std::uint64_t counted, std::uint64_t length) {
    current_.segments.push_back(segment);
    current_.counted += counted;
    offset_ += length;
  }

  void note_chunk(std::uint32_t c) {
    const std::uint32_t batch = batch_of_pack_[archive_.chunks[c].pack];
    if (current_.first_batch == NO_BATCH) {
      current_.first_batch = current_.last_batch = batch;
    } else {
      current_.first_batch = std::min(current_.first_batch, batch);
      current_.last_batch = std::max(current_.last_batch, batch);
    }
  }

  // A span is taken in parts that fill the piece's room, each at least one chunk;
  // a part short of the room is followed by one more chunk, so a piece overshoots
  // by less than its last chunk.
  void add_span(const archive::Span& span) {
    std::uint32_t next = span.first;
    const std::uint32_t end = span.first + span.count;
    while (next < end) {
      const std::uint32_t part_end = part_end_within(next, end, PIECE_LEN - current_.counted);
      const std::uint64_t length = chunk_start_[part_end] - chunk_start_[next];
      add_counted(archive::Span{next, part_end - next}, length, length);
      // Batches follow chunk numbers, so the part's ends bound its batches.
      note_chunk(next);
      note_chunk(part_end - 1);
      next = part_end;
      if (next < end && current_.counted >= PIECE_LEN) close_piece();
    }
  }

  // The end of the longest run from `first` (before `end`) whose plain lengths add
  // up to at most `room`, but at least one chunk.
  [[nodiscard]] std::uint32_t part_end_within(std::uint32_t first, std::uint32_t end, std::uint64_t room) const {
    const std::uint64_t base = chunk_start_[first];
    const std::uint64_t limit = room > std::numeric_limits<std::uint64_t>::max() - base
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : base + room;
    const auto from = chunk_start_.begin() + first + 1;
    const auto found = std::upper_bound(from, chunk_start_.begin() + end + 1, limit);
    const auto part_end = static_cast<std::uint32_t>(found - chunk_start_.begin() - 1);
    return std::max(part_end, first + 1);
  }

  const archive::Archive& archive_;
  std::span<const std::uint64_t> chunk_start_;
  std::span<const std::uint32_t> batch_of_pack_;
  std::vector<Piece>& out_;
  std::size_t first_piece_;
  Piece current_;
  std::uint64_t offset_ = 0;
};

}  // namespace

PiecePlan plan_pieces(const archive::Archive& archive, std::span<const std::uint64_t> chunk_start,
                      std::span<const std::uint32_t> batch_of_pack, std::span<const FileJob> jobs) {
  PiecePlan plan;
  plan.piece_counts.assign(jobs.size(), 0);
  for (std::uint32_t j = 0; j < jobs.size(); ++j) {
    if (!jobs[j].active) continue;
    PieceCutter cutter(archive, chunk_start, batch_of_pack, j, plan.pieces);
    for (const archive::Segment& segment : jobs[j].file().map) cutter.add(segment);
    plan.piece_counts[j] = cutter.finish();
  }
  return plan;
}

std::uint64_t segment_length(const archive::Segment& segment, std::span<const std::uint64_t> chunk_start) {
  if (const auto* zero = std::get_if<archive::Zero>(&segment)) return zero->len;
  if (const auto* tail = std::get_if<archive::Tail>(&segment)) return tail->len;
  const auto& span = std::get<archive::Span>(segment);
  return chunk_start[span.first + span.count] - chunk_start[span.first];
}

}  // namespace kelp::extract
