#include "extract/write_batch.hpp"

#include <algorithm>
#include <utility>

#include "extract/chunk_reader.hpp"
#include "extract/tasks.hpp"
#include "extract/write_queue.hpp"
#include "platform/platform.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"

namespace kelp::extract {
namespace {

// The writes of one piece to its file, gathered so that bytes that follow each other
// in the file go out in one system call: a small file is typically a run of chunks
// and a tail. Holds the chunk data it was given until it has written them.
class GatheredWrites {
 public:
  explicit GatheredWrites(int fd) : fd_(fd) {}

  // Writes `bytes` (valid until the next `flush`) at `offset`.
  Result<void> add(Bytes bytes, std::uint64_t offset) {
    if (bytes.empty()) return {};
    KELP_TRY(flush_unless_following(offset));
    append(bytes, offset);
    return {};
  }

  // Writes the first `length` bytes of `data` at `offset`.
  Result<void> add(ChunkData data, std::size_t length, std::uint64_t offset) {
    const Bytes bytes = data.bytes().first(length);
    if (bytes.empty()) return {};
    // Flushed before `data` is held: a flush releases what it holds.
    KELP_TRY(flush_unless_following(offset));
    held_.push_back(std::move(data));
    append(bytes, offset);
    return {};
  }

  Result<void> flush() {
    if (!parts_.empty()) KELP_TRY(write_all_at(fd_, parts_, start_));
    parts_.clear();
    held_.clear();
    return {};
  }

 private:
  // Bounds what a piece of many small chunks holds before writing.
  static constexpr std::size_t MAX_PARTS = 256;

  Result<void> flush_unless_following(std::uint64_t offset) {
    if (!parts_.empty() && (offset != end_ || parts_.size() == MAX_PARTS)) return flush();
    return {};
  }

  void append(Bytes bytes, std::uint64_t offset) {
    if (parts_.empty()) start_ = offset;
    parts_.push_back(bytes);
    end_ = offset + bytes.size();
  }

  int fd_;
  std::vector<Bytes> parts_;
  std::vector<ChunkData> held_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

// Where the segments of one piece go in one batch.
struct SegmentTarget {
  const archive::Archive& archive;
  const DecodedBatch& batch;
  std::span<const std::uint64_t> chunk_start;
  GatheredWrites& out;
  bool first_batch_of_piece = false;
};

// Short zero runs are written once, in the piece's first batch; long ones stay
// holes of the file created at full size.
Result<void> write_segment(const SegmentTarget& target, const archive::Zero& zero, std::uint64_t offset) {
  if (!target.first_batch_of_piece || zero.len >= HOLE_MIN) return {};
  return target.out.add(zero_block().first(static_cast<std::size_t>(zero.len)), offset);
}

// The end of the run of plain chunks from `c` (before `end`) that lie back to
// back in one pack, so that they go out in one write.
std::uint32_t plain_run_end(const archive::Archive& archive, std::uint32_t c, std::uint32_t end) {
  std::uint32_t run_end = c + 1;
  while (run_end < end && !archive.chunks[run_end].is_delta() && archive.chunks[run_end].pack == archive.chunks[c].pack) {
    ++run_end;
  }
  return run_end;
}

// Writes the chunks of `span` that this batch holds.
Result<void> write_segment(const SegmentTarget& target, const archive::Span& span, std::uint64_t offset) {
  const std::uint32_t first = std::max(span.first, target.batch.first_chunk());
  const std::uint32_t end = std::min(span.first + span.count, target.batch.end_chunk());
  const auto file_offset = [&](std::uint32_t c) {
    return offset + (target.chunk_start[c] - target.chunk_start[span.first]);
  };
  for (std::uint32_t c = first; c < end;) {
    if (target.archive.chunks[c].is_delta()) {
      ChunkData plain = KELP_TRY(target.batch.chunk(c));
      const std::size_t length = plain.bytes().size();
      KELP_TRY(target.out.add(std::move(plain), length, file_offset(c)));
      ++c;
    } else {
      const std::uint32_t run_end = plain_run_end(target.archive, c, end);
      KELP_TRY(target.out.add(KELP_TRY(target.batch.stored_run(c, run_end)), file_offset(c)));
      c = run_end;
    }
  }
  return {};
}

Result<void> write_segment(const SegmentTarget& target, const archive::Tail& tail, std::uint64_t offset) {
  if (!target.batch.holds_chunk(tail.chunk)) return {};
  ChunkData plain = KELP_TRY(target.batch.chunk(tail.chunk));
  if (tail.len > plain.bytes().size()) return fail("bad tail");
  return target.out.add(std::move(plain), tail.len, offset);
}

}  // namespace

FileWriter::FileWriter(const archive::Archive& archive, std::span<const FileJob> jobs, PiecePlan plan,
                       std::span<const std::uint64_t> chunk_start, StagedFiles& staged, MetadataApplier& finisher)
    : archive_(archive),
      jobs_(jobs),
      plan_(std::move(plan)),
      chunk_start_(chunk_start),
      unfinished_(std::make_unique<std::atomic<std::uint32_t>[]>(jobs.size())),
      complete_(std::make_unique<std::atomic<bool>[]>(jobs.size())),
      staged_(staged),
      finisher_(finisher) {
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    unfinished_[j].store(plan_.piece_counts[j]);
    complete_[j].store(false);
  }
}

Result<void> FileWriter::create_multi_piece_files() const {
  std::vector<std::uint32_t> multi_piece;
  for (std::uint32_t j = 0; j < jobs_.size(); ++j) {
    if (plan_.piece_counts[j] >= 2) multi_piece.push_back(j);
  }
  return run_parallel(multi_piece.size(), [&](std::size_t i) -> Result<void> {
    const std::uint32_t j = multi_piece[i];
    KELP_TRY(staged_.create(j, jobs_[j].file().size));
    return {};
  });
}

Result<void> FileWriter::write_batch(const DecodedBatch& batch, std::uint32_t b) {
  std::vector<std::uint32_t> selected;
  for (std::uint32_t number = 0; number < plan_.pieces.size(); ++number) {
    if (plan_.pieces[number].in_batch(b)) selected.push_back(number);
  }
  if (selected.empty()) return {};
  WriteQueue queue(group_pieces(selected, plan_.pieces, jobs_), plan_.pieces);
  FirstError errors;
  const std::size_t workers = std::min<std::size_t>(pool_size(), selected.size());
  parallel_for(workers, [&](std::size_t) {
    while (const auto taken = queue.take()) {
      run_guarded(errors, [&] { return write_piece(plan_.pieces[taken->piece], batch, b); });
      if (errors.failed()) queue.stop();
      queue.release(taken->group);
    }
  });
  return std::move(errors).result();
}

// The length a piece's file is created with: a file that its only piece writes up
// to its last byte gets that length from the writes and is created empty, which
// spares setting it; one that ends in a hole is created at full length.
std::uint64_t created_length(const Piece& piece, const archive::File& file) {
  const archive::Zero* last_zero =
      piece.segments.empty() ? nullptr : std::get_if<archive::Zero>(&piece.segments.back());
  return last_zero != nullptr && last_zero->len >= HOLE_MIN ? file.size : 0;
}

Result<void> FileWriter::write_piece(const Piece& piece, const DecodedBatch& batch, std::uint32_t b) {
  const FileJob& job = jobs_[piece.job];
  progress::working_on(job.relative);
  const bool first_batch = b == piece.first_batch;
  const UniqueFd fd =
      piece.creates_file && first_batch
          ? KELP_TRY(staged_.create(piece.job, created_length(piece, job.file())))
          : KELP_TRY(platform::open_file(staged_.temporary(piece.job)));
  GatheredWrites out(fd.get());
  const SegmentTarget target{archive_, batch, chunk_start_, out, first_batch};
  const auto write_and_finish = [&]() -> Result<void> {
    std::uint64_t offset = piece.start;
    for (const archive::Segment& segment : piece.segments) {
      KELP_TRY(std::visit([&](const auto& part) { return write_segment(target, part, offset); }, segment));
      offset += segment_length(segment, chunk_start_);
    }
    KELP_TRY(out.flush());
    if (b != piece.last_batch) return {};
    progress::advance(offset - piece.start);
    if (unfinished_[piece.job].fetch_sub(1) == 1) {
      const auto number = static_cast<std::uint32_t>(job.entry - archive_.index.entries.data());
      KELP_TRY(finisher_.finish(fd.get(), number, job.output));
      complete_[piece.job].store(true, std::memory_order_release);
    }
    return {};
  };
  // A full disk or a failing device is reported with the file it hit.
  return write_and_finish().with_context([&] { return "writing " + job.output; });
}

}  // namespace kelp::extract
