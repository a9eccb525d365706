// Writing the extracted files: each batch's pieces are written by all pool
// threads straight from the decoded packs, a file by one worker at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/archive.hpp"
#include "extract/decode_batch.hpp"
#include "extract/apply_metadata.hpp"
#include "extract/pieces.hpp"
#include "extract/staged_files.hpp"
#include "support/file.hpp"

namespace kelp::extract {

// The files of one extraction and their pieces, from creation to finishing. Job j
// is written as the temporary file of slot j of `staged`, which keeps it, and
// finished by `finisher`.
class FileWriter {
 public:
  FileWriter(const archive::Archive& archive, std::span<const FileJob> jobs, PiecePlan plan,
             std::span<const std::uint64_t> chunk_start, StagedFiles& staged, MetadataApplier& finisher);

  // Creates, at full size, every file written in several pieces (a single piece
  // creates its own file). Fails with the first error of `create_file`.
  [[nodiscard]] Result<void> create_multi_piece_files() const;

  // Writes everything batch number `b` (decoded as `batch`) holds for the pieces,
  // and finishes the files whose last piece is done. Fails with the first error of
  // any worker, or TASK_PANICKED.
  [[nodiscard]] Result<void> write_batch(const DecodedBatch& batch, std::uint32_t b);

  // Whether job `j`'s file is written whole and finished (time and mode applied).
  [[nodiscard]] bool complete(std::size_t j) const { return complete_[j].load(std::memory_order_acquire); }

 private:
  [[nodiscard]] Result<void> write_piece(const Piece& piece, const DecodedBatch& batch, std::uint32_t b);

  const archive::Archive& archive_;
  std::span<const FileJob> jobs_;
  PiecePlan plan_;
  std::span<const std::uint64_t> chunk_start_;
  // Pieces of each job not yet finished; the worker that takes one to 0 finishes
  // the file.
  std::unique_ptr<std::atomic<std::uint32_t>[]> unfinished_;
  std::unique_ptr<std::atomic<bool>[]> complete_;
  StagedFiles& staged_;
  MetadataApplier& finisher_;
};

}  // namespace kelp::extract
