/*
 * Cuts one deflate stream into quillon's pieces, front to back, and judges from their summed sizes
 * whether the correction data is small enough for the stream to be stored that way.
 */
#include "xform/deflate_pieces.hpp"

#include <utility>

#include "xform/container_format.hpp"

namespace kelp::xform::container {
namespace {

// Correction data a stream may need beyond half its deflate length: the first
// piece's parameter header makes even a perfectly predicted short stream cost a
// few bytes.
constexpr std::uint64_t CORRECTION_ALLOWANCE = 64;

}  // namespace

std::optional<std::vector<Piece>> analyse_stream(Bytes deflate, TransformMemory& memory) {
  quillon::StreamState state;
  std::vector<Piece> pieces;
  std::size_t offset = 0;
  for (;;) {
    // The same state goes into each call, so the pieces must be analysed in stream order, each
    // starting where the last one ended.
    quillon::Expected<Piece> piece = quillon::analyse(state, deflate.subspan(offset));
    if (!piece) return std::nullopt;
    const std::size_t covered = piece->deflate_bytes;
    // A piece covering nothing would repeat the loop at the same offset; as offset never passes
    // the size, the subtraction cannot wrap.
    if (covered == 0 || covered > PART_DEFLATE_MAX || covered > deflate.size() - offset) return std::nullopt;
    if (!memory.take(piece->plain.size() + piece->corrections.size())) return std::nullopt;
    offset += covered;
    const bool finished = piece->finished;
    pieces.push_back(std::move(*piece));
    if (finished) return pieces;
  }
}

bool within_stream_limits(const std::vector<Piece>& pieces) {
  std::uint64_t corrections = 0;
  for (const Piece& piece : pieces) {
    if (piece.plain.size() > PART_PLAIN_MAX || piece.corrections.size() > PART_CORRECTIONS_MAX ||
        piece.deflate_bytes > PART_DEFLATE_MAX) {
      return false;
    }
    corrections += piece.corrections.size();
  }
  // The halving rounds down: 1001 deflate bytes allow 500 + 64 = 564 correction bytes.
  return corrections <= deflate_length(pieces) / 2 + CORRECTION_ALLOWANCE;
}

std::uint64_t deflate_length(const std::vector<Piece>& pieces) {
  std::uint64_t total = 0;
  for (const Piece& piece : pieces) total += piece.deflate_bytes;
  return total;
}

std::uint64_t plain_length(const std::vector<Piece>& pieces) {
  std::uint64_t total = 0;
  for (const Piece& piece : pieces) total += piece.plain.size();
  return total;
}

}  // namespace kelp::xform::container
