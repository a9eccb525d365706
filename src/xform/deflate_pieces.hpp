// One deflate stream of a zip, gzip or PNG file as a scanner found it: where its
// bytes lie in the file, quillon's pieces of it, and the spans of its plain data
// worth chunking on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quillon/quillon.hpp"
#include "support/bytes.hpp"
#include "xform/transform.hpp"

namespace kelp::xform::container {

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

// quillon's pieces of the deflate stream at the start of `deflate`, each piece
// carrying the window of the ones before it, and each taken from `memory` (its
// plain and correction data) once quillon has made it. Nothing when quillon fails,
// a piece covers no whole byte or more than a part may hold, `deflate` ends before
// the stream does, or `memory` stops the job.
[[nodiscard]] std::optional<std::vector<Piece>> analyse_stream(Bytes deflate, TransformMemory& memory);

// Whether the stream fits the container's part limits, and its correction data is
// at most half its deflate length (plus a little): a stream that needs more was
// not made by a compressor quillon models, and is better left as it is.
[[nodiscard]] bool within_stream_limits(const std::vector<Piece>& pieces);

[[nodiscard]] std::uint64_t deflate_length(const std::vector<Piece>& pieces);
[[nodiscard]] std::uint64_t plain_length(const std::vector<Piece>& pieces);

}  // namespace kelp::xform::container
