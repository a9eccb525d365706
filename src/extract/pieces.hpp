// Cutting the files to extract into pieces: parts of a file map written as one
// unit by one writer, small enough to spread large files over all workers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"

namespace kelp::extract {

// Counted bytes after which a piece is closed.
inline constexpr std::uint64_t PIECE_LEN = std::uint64_t{32} << 20;
// Zero runs at least this long are never written: they stay holes of the file.
inline constexpr std::uint64_t HOLE_MIN = std::uint64_t{1} << 20;
// What creating a file weighs in the writers' scheduling, in bytes of writing.
inline constexpr std::uint64_t CREATE_WEIGHT = 262144;

// The folder part of `path`, a path of names joined by '/': all before its last
// '/', or "" when it has none.
[[nodiscard]] inline std::string_view parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// One regular member to extract. Its paths are kept as text, names joined by '/':
// a std::filesystem::path also holds a parsed copy of each of its names, which for
// tens of thousands of files costs more than planning their extraction.
struct FileJob {
  std::string relative;  // below the output folder
  std::string output;
  const archive::Entry* entry = nullptr;  // a `File` entry of the archive
  bool active = true;            // false when a later entry took the same output path

  [[nodiscard]] const archive::File& file() const { return std::get<archive::File>(entry->kind); }
};

struct Piece {
  std::uint32_t job = 0;  // index into the file jobs
  archive::FileMap segments;  // a `Span` of the map may be cut into parts
  std::uint64_t start = 0;    // file offset of the first segment
  std::uint64_t counted = 0;  // bytes actually written
  std::uint32_t first_batch = 0;  // batches holding its chunks (0 and 0 without chunks)
  std::uint32_t last_batch = 0;
  bool creates_file = false;  // the file's only piece, which also creates it

  [[nodiscard]] std::uint64_t weight() const { return counted + (creates_file ? CREATE_WEIGHT : 0); }
  [[nodiscard]] bool in_batch(std::uint32_t b) const { return first_batch <= b && b <= last_batch; }
};

struct PiecePlan {
  std::vector<Piece> pieces;                // in job order, each job's in file order
  std::vector<std::uint32_t> piece_counts;  // by job; 0 for inactive jobs
};

// Cuts the maps of the active jobs into pieces of about PIECE_LEN counted bytes.
// `chunk_start` is `chunk_starts(archive)` and `batch_of_pack` the batch table.
[[nodiscard]] PiecePlan plan_pieces(const archive::Archive& archive, std::span<const std::uint64_t> chunk_start,
                                    std::span<const std::uint32_t> batch_of_pack, std::span<const FileJob> jobs);

// The number of bytes `segment` stands for.
[[nodiscard]] std::uint64_t segment_length(const archive::Segment& segment, std::span<const std::uint64_t> chunk_start);

}  // namespace kelp::extract
