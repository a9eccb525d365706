/*
 * Runs one stream in either direction, piece by piece, with the state held in StreamState::Impl.
 * The first piece fixes the parameters and builds the replay compressor; its corrections start
 * with a header that carries those parameters to re-creation. Later pieces continue on the same
 * replay, so they must come in order. The public functions turn allocation failure into an error
 * value.
 */
#include "quillon/quillon.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "quillon/deflate_params.hpp"
#include "quillon/deflate_reader.hpp"
#include "quillon/expected_try.hpp"
#include "quillon/replay.hpp"
#include "quillon/walk.hpp"

namespace kelp::quillon {

namespace {
constexpr std::size_t WINDOW = 32768;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidDeflate: return "InvalidDeflate";
    case ErrorKind::NonZeroPadding: return "NonZeroPadding";
    case ErrorKind::PlainTextLimit: return "PlainTextLimit";
    case ErrorKind::ShortRead: return "ShortRead";
    case ErrorKind::NoCompressionCandidates: return "NoCompressionCandidates";
    case ErrorKind::PredictionFailure: return "PredictionFailure";
    case ErrorKind::MatchNotFound: return "MatchNotFound";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
  }
  return "Unknown";
}

std::string DeflateError::describe() const {
  std::string text = std::string(kind_name(kind)) + ": " + message;
  for (const std::string& line : context) text += ": " + line;
  return text;
}

// Analysis and re-creation keep the same state, each for its own side.
struct StreamState::Impl {
  std::optional<DeflateParams> params;  // set by the first piece
  std::optional<ReplayCompressor> replay;
  // Analysis: where the next piece starts inside its first byte, the plain bytes
  // references may reach back into, and how many came before.
  unsigned start_bit = 0;
  std::vector<std::uint8_t> window;
  std::uint64_t plain_before = 0;
  // Re-creation: the bits of a byte the last part ended inside.
  BitWriter writer;
  bool finished = false;

  void keep_window(std::span<const std::uint8_t> plain) {
    if (plain.size() >= WINDOW) {
      window.assign(plain.end() - WINDOW, plain.end());
    } else {
      window.insert(window.end(), plain.begin(), plain.end());
      // A full window plus 100 new bytes drops the 100 oldest.
      if (window.size() > WINDOW) window.erase(window.begin(), window.end() - WINDOW);
    }
    // Counts the whole stream, not what the window still holds.
    plain_before += plain.size();
  }
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it.
StreamState::StreamState() : impl_(std::make_unique<Impl>()) {}
StreamState::~StreamState() = default;
// A moved-from state has no Impl; impl() must not be called on it until it is assigned again.
StreamState::StreamState(StreamState&&) noexcept = default;
StreamState& StreamState::operator=(StreamState&&) noexcept = default;

namespace {

std::unexpected<DeflateError> out_of_memory() { return deflate_error(ErrorKind::OutOfMemory, "Out of memory"); }

Expected<AnalysedPiece> analyse_piece(StreamState::Impl& state, std::span<const std::uint8_t> deflate) {
  if (state.finished) return deflate_error(ErrorKind::InvalidDeflate, "stream already finished");
  ReadPiece read =
      QUILLON_TRY(read_piece(deflate, state.start_bit, state.window, state.plain_before, PIECE_PLAIN_LIMIT));
  // Taken before params is filled, since it also decides below whether a header is written.
  const bool first = !state.params;
  if (first) {
    state.params = QUILLON_TRY(estimate(read.blocks, read.plain));
    state.replay.emplace(*state.params);
  }
  // The replay needs the bytes before it can search them. From here on it has moved ahead, so a
  // failure leaves a state that cannot retry the piece.
  state.replay->append(read.plain);
  std::vector<std::uint8_t> coded = QUILLON_TRY(code_corrections(*state.replay, *state.params, read.blocks, read.plain));

  AnalysedPiece piece;
  piece.corrections = first ? write_header(*state.params, coded) : std::move(coded);
  piece.finished = read.finished;
  // A piece ending inside a byte leaves that byte to the next one: end_bit 83 gives 10 bytes and
  // start_bit 3. At the stream's end the partial byte counts, giving 11.
  piece.deflate_bytes = static_cast<std::size_t>(read.finished ? (read.end_bit + 7) / 8 : read.end_bit / 8);
  state.start_bit = static_cast<unsigned>(read.end_bit % 8);
  state.finished = read.finished;
  // Must run before plain is moved out.
  state.keep_window(read.plain);
  piece.plain = std::move(read.plain);
  return piece;
}

Expected<std::vector<std::uint8_t>> recreate_part(StreamState::Impl& state, std::span<const std::uint8_t> plain,
                                                  std::span<const std::uint8_t> corrections) {
  if (state.finished) return deflate_error(ErrorKind::InvalidDeflate, "Reconstruction failed");
  std::span<const std::uint8_t> coded = corrections;
  // Only the first part has a header; later corrections are coded data from their first byte.
  if (!state.params) {
    const Header header = QUILLON_TRY(read_header(corrections));
    state.params = header.params;
    state.replay.emplace(*state.params);
    coded = header.coded;
  }
  state.replay->append(plain);
  // The writer stays in the state, so bits short of a whole byte wait there for the next part.
  state.finished = QUILLON_TRY(rebuild_blocks(*state.replay, *state.params, coded, plain, state.writer));
  return state.writer.take_bytes();
}

}  // namespace

Expected<AnalysedPiece> analyse(StreamState& state, std::span<const std::uint8_t> deflate) {
  try {
    return analyse_piece(state.impl(), deflate);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Expected<std::vector<std::uint8_t>> recreate(StreamState& state, std::span<const std::uint8_t> plain,
                                             std::span<const std::uint8_t> corrections) {
  try {
    return recreate_part(state.impl(), plain, corrections);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace kelp::quillon
