// quillon: exact deflate re-creation.
//
// A deflate stream (RFC 1951) is stored as its plain (inflated) content plus a
// small amount of correction data. Analysis inflates the stream while recording
// how it was coded, estimates the parameters of the compressor that made it, then
// replays a compressor with those parameters over the plain data and writes down
// only where the real stream differs from the replay. Re-creation replays the same
// compressor and applies the corrections, giving back the original bytes exactly.
//
// Streams are handled in pieces of at most 32 MiB of plain data, so that memory
// stays bounded; a `StreamState` carries what one piece hands to the next (the
// parameters, the replay's hash chains and window, the bit position). One state
// serves one stream, on one thread at a time; streams are independent.
//
// The library depends on nothing of the archive code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::quillon {

enum class ErrorKind {
  InvalidDeflate,           // malformed deflate, or a failed re-creation
  NonZeroPadding,           // padding bits that should be zero are not
  PlainTextLimit,           // a single block holds more than a piece may
  ShortRead,                // the input ends inside a block
  NoCompressionCandidates,  // no modelled compressor fits the stream
  PredictionFailure,        // the replay cannot reproduce a reference
  MatchNotFound,            // a coded distance names no chain entry
  OutOfMemory,
};

// The kind's name as written in messages, for example "InvalidDeflate".
[[nodiscard]] std::string_view kind_name(ErrorKind kind);

// A failure of analysis or re-creation: its kind, its message and, outermost
// first, the context lines added on the way up.
struct [[nodiscard]] DeflateError {
  ErrorKind kind;
  std::string message;
  std::vector<std::string> context;

  // "{kind}: {message}", then each context line after ": ".
  [[nodiscard]] std::string describe() const;
};

template <class T>
using Expected = std::expected<T, DeflateError>;

[[nodiscard]] inline std::unexpected<DeflateError> deflate_error(ErrorKind kind, std::string message) {
  return std::unexpected(DeflateError{kind, std::move(message), {}});
}

// The plain-data limit of one piece.
inline constexpr std::size_t PIECE_PLAIN_LIMIT = 33554432;

// What one piece of a stream carries to the next. Created empty for a stream's
// first piece; analysis and re-creation each keep their own.
class StreamState {
 public:
  StreamState();
  ~StreamState();
  StreamState(StreamState&&) noexcept;
  StreamState& operator=(StreamState&&) noexcept;

  struct Impl;
  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct AnalysedPiece {
  std::vector<std::uint8_t> corrections;  // the piece's correction data
  std::vector<std::uint8_t> plain;        // the piece's new plain bytes
  std::size_t deflate_bytes = 0;          // whole input bytes the piece covers
  bool finished = false;                  // the piece read the stream's final block
};

// Analyses the next piece of a stream. `deflate` holds the stream's bytes from the
// piece's start (the byte in which the previous piece ended, when it ended inside
// a byte) to as far as is available. Reads whole blocks up to the final one, or
// stops before a block that would take the piece past PIECE_PLAIN_LIMIT plain
// bytes or that `deflate` does not hold completely. Fails with the reader's errors
// (InvalidDeflate, NonZeroPadding, and PlainTextLimit or ShortRead when not even
// one block fits), and for a first piece with estimation's (NoCompressionCandidates)
// or the replay's (PredictionFailure, MatchNotFound). After a failure the state
// must not be used again.
[[nodiscard]] Expected<AnalysedPiece> analyse(StreamState& state, std::span<const std::uint8_t> deflate);

// Re-creates the deflate bytes of the next part from its plain bytes and
// correction data, as `analyse` produced them for the same piece of the same
// stream; parts must come in order. Returns the part's whole bytes (pending bits
// of a byte the part ends inside go with the next part). Fails with
// InvalidDeflate ("Reconstruction failed" and the messages of the replay) on data
// that does not describe a stream; damaged input never reads out of bounds.
[[nodiscard]] Expected<std::vector<std::uint8_t>> recreate(StreamState& state, std::span<const std::uint8_t> plain,
                                                           std::span<const std::uint8_t> corrections);

}  // namespace kelp::quillon
