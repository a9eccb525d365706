// One deflate stream of a zip, gzip or PNG file as a scanner found it: where its
// bytes lie in the file, quillon's pieces of it, and the spans of its plain data
// worth chunking on their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "quillon/quillon.hpp"
#include "support/bytes.hpp"

namespace kelp::container {

using Piece = quillon::AnalysedPiece;

// The file bytes [start, end).
struct FileRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The plain bytes [start, end) of a stream, counted over all its pieces.
struct PlainSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool aligned = false;
};

struct ScannedStream {
  // The file bytes holding the stream's deflate bytes, ascending; together exactly
  // as long as the pieces' deflate bytes. The bytes between two ranges (PNG chunk
  // framing) are kept verbatim.
  std::vector<FileRange> ranges;
  std::vector<Piece> pieces;
  std::vector<PlainSegment> segments;  // sorted, not overlapping
};

// The plain bytes that all the streams of one file may inflate to. A small file
// can hold a bomb of gigabytes; past this the file's remaining streams stay as
// they are instead of exhausting memory. Shared by streams analysed in parallel.
class PlainBudget {
 public:
  static constexpr std::uint64_t FILE_PLAIN_MAX = 536870912;

  // Takes `bytes` from the budget; false once the budget is spent.
  [[nodiscard]] bool take(std::uint64_t bytes) {
    return used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= FILE_PLAIN_MAX;
  }

 private:
  std::atomic<std::uint64_t> used_{0};
};

// quillon's pieces of the deflate stream at the start of `deflate`, each piece
// carrying the window of the ones before it. Nothing when quillon fails, a piece
// covers no whole byte or more than a part may hold, `deflate` ends before the
// stream does, or its plain bytes overdraw `budget`.
[[nodiscard]] std::optional<std::vector<Piece>> analyse_stream(Bytes deflate, PlainBudget& budget);

// Whether the stream fits the container's part limits, and its correction data is
// at most half its deflate length (plus a little): a stream that needs more was
// not made by a compressor quillon models, and is better left as it is.
[[nodiscard]] bool within_stream_limits(const std::vector<Piece>& pieces);

[[nodiscard]] std::uint64_t deflate_length(const std::vector<Piece>& pieces);
[[nodiscard]] std::uint64_t plain_length(const std::vector<Piece>& pieces);

}  // namespace kelp::container
