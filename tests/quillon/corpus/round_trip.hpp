// Drives quillon over a whole deflate stream the way kelp's container code does:
// analysis piece by piece with one state, each piece starting at the byte in which
// the previous one ended; then re-creation part by part with a fresh state. zlib's
// inflate is the independent reference for the plain data and for where the
// stream ends. Shared by the corpus tests and bench/quillon_bench.
#pragma once

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/corpus/text.hpp"
#include "quillon/quillon.hpp"

namespace kelp::quillon::corpus {

// CPU time of the calling thread, in seconds.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Inflated {
  std::vector<std::uint8_t> plain;
  std::size_t consumed = 0;  // bytes up to and including the one holding the final block's end
};

// zlib's raw inflate of the stream at the start of `deflate`; nothing unless that
// is a complete, valid deflate stream.
inline std::optional<Inflated> inflate_raw(std::span<const std::uint8_t> deflate) {
  constexpr int RAW_WINDOW = -15;
  z_stream z{};
  if (inflateInit2(&z, RAW_WINDOW) != Z_OK) return std::nullopt;
  Inflated out;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  z.next_in = const_cast<Bytef*>(deflate.data());
  z.avail_in = static_cast<uInt>(deflate.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.plain.insert(out.plain.end(), buffer.begin(), buffer.end() - z.avail_out);
  }
  out.consumed = deflate.size() - z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// What came of one stream.
enum class Verdict {
  Exact,          // analysed, and re-created byte for byte
  Declined,       // analysis failed: kelp would leave the stream as it is
  NotRecreated,   // analysis succeeded, re-creation failed
  Mismatch,       // analysis succeeded, re-creation gave other bytes
  WrongPlain,     // analysis succeeded with plain data other than zlib's
  BrokenPieces,   // the pieces break their contract (progress, limits, stream end)
  NotDeflate,     // zlib cannot inflate it: the corpus itself is wrong
};

inline std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Exact: return "exact";
    case Verdict::Declined: return "declined";
    case Verdict::NotRecreated: return "not re-created";
    case Verdict::Mismatch: return "MISMATCH";
    case Verdict::WrongPlain: return "wrong plain data";
    case Verdict::BrokenPieces: return "broken pieces";
    case Verdict::NotDeflate: return "not deflate";
  }
  return "?";
}

struct RoundTrip {
  Verdict verdict = Verdict::NotDeflate;
  std::string detail;             // the error or the difference, when not exact
  std::size_t deflate_bytes = 0;  // the stream's length, as zlib reads it
  std::size_t plain_bytes = 0;
  std::size_t correction_bytes = 0;  // all pieces
  std::size_t pieces = 0;
  double analyse_seconds = 0;   // CPU time
  double recreate_seconds = 0;  // CPU time
};

// A stream's pieces, analysed in order with one state.
struct AnalysedStream {
  std::vector<AnalysedPiece> pieces;
  std::size_t deflate_bytes = 0;  // covered by all pieces
};

// Analyses the stream at the start of `deflate` piece by piece. Fails with the
// failing piece's error, its number and offset added as context.
inline Expected<AnalysedStream> analyse_stream(std::span<const std::uint8_t> deflate) {
  StreamState state;
  AnalysedStream stream;
  for (;;) {
    Expected<AnalysedPiece> piece = analyse(state, deflate.subspan(stream.deflate_bytes));
    if (!piece) {
      piece.error().context.push_back(
          text("piece ", stream.pieces.size(), " at deflate byte ", stream.deflate_bytes));
      return std::unexpected(std::move(piece.error()));
    }
    const bool finished = piece->finished;
    const std::size_t covered = piece->deflate_bytes;
    stream.pieces.push_back(std::move(*piece));
    // A piece that covers nothing would make the caller loop forever; one that
    // claims more than it was given cannot be cut out of the input.
    if (covered == 0 || covered > deflate.size() - stream.deflate_bytes) return stream;
    stream.deflate_bytes += covered;
    if (finished) return stream;
  }
}

// What is wrong with the pieces as kelp's container code would store them, or
// nothing. `stream_end` is where zlib saw the stream end.
inline std::optional<std::string> piece_contract_breach(const AnalysedStream& stream, std::size_t stream_end) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < stream.pieces.size(); ++i) {
    const AnalysedPiece& piece = stream.pieces[i];
    if (piece.deflate_bytes == 0) return text("piece ", i, " covers no deflate byte");
    if (piece.plain.size() > PIECE_PLAIN_LIMIT) return text("piece ", i, " has ", piece.plain.size(), " plain bytes");
    if (piece.finished != (i + 1 == stream.pieces.size())) return text("piece ", i, " is finished out of turn");
    at += piece.deflate_bytes;
  }
  if (at != stream_end) return text("the pieces cover ", at, " deflate bytes, the stream has ", stream_end);
  return std::nullopt;
}

// Re-creates the stream's parts in order with a fresh state; each part must be as
// long as its piece covered.
inline Expected<std::vector<std::uint8_t>> recreate_stream(const std::vector<AnalysedPiece>& pieces) {
  StreamState state;
  std::vector<std::uint8_t> deflate;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Expected<std::vector<std::uint8_t>> part = recreate(state, pieces[i].plain, pieces[i].corrections);
    if (!part) {
      part.error().context.push_back(text("part ", i));
      return std::unexpected(std::move(part.error()));
    }
    if (part->size() != pieces[i].deflate_bytes) {
      return deflate_error(ErrorKind::InvalidDeflate, text("part ", i, " re-created ", part->size(),
                                                             " bytes, its piece covered ", pieces[i].deflate_bytes));
    }
    deflate.insert(deflate.end(), part->begin(), part->end());
  }
  return deflate;
}

inline std::size_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(in_a - a.begin());
}

// Analyses the stream at the start of `deflate` (which may go on with whatever
// follows the stream in its container), re-creates it and compares.
inline RoundTrip round_trip(std::span<const std::uint8_t> deflate) {
  RoundTrip trip;
  const std::optional<Inflated> reference = inflate_raw(deflate);
  if (!reference) {
    trip.detail = "zlib cannot inflate it";
    return trip;
  }
  trip.deflate_bytes = reference->consumed;
  trip.plain_bytes = reference->plain.size();
  const std::span<const std::uint8_t> original = deflate.first(reference->consumed);

  double started = thread_cpu_seconds();
  Expected<AnalysedStream> analysed = analyse_stream(deflate);
  trip.analyse_seconds = thread_cpu_seconds() - started;
  if (!analysed) {
    trip.verdict = Verdict::Declined;
    trip.detail = analysed.error().describe();
    return trip;
  }
  trip.pieces = analysed->pieces.size();
  std::vector<std::uint8_t> plain;
  for (const AnalysedPiece& piece : analysed->pieces) {
    trip.correction_bytes += piece.corrections.size();
    plain.insert(plain.end(), piece.plain.begin(), piece.plain.end());
  }
  if (const auto breach = piece_contract_breach(*analysed, reference->consumed)) {
    trip.verdict = Verdict::BrokenPieces;
    trip.detail = *breach;
    return trip;
  }
  if (plain != reference->plain) {
    trip.verdict = Verdict::WrongPlain;
    trip.detail = text(plain.size(), " plain bytes, zlib has ", reference->plain.size(), "; first difference at ",
                       first_difference(plain, reference->plain));
    return trip;
  }

  started = thread_cpu_seconds();
  const Expected<std::vector<std::uint8_t>> recreated = recreate_stream(analysed->pieces);
  trip.recreate_seconds = thread_cpu_seconds() - started;
  if (!recreated) {
    trip.verdict = Verdict::NotRecreated;
    trip.detail = recreated.error().describe();
    return trip;
  }
  if (!std::ranges::equal(*recreated, original)) {
    trip.verdict = Verdict::Mismatch;
    trip.detail = text("first difference at deflate byte ", first_difference(*recreated, original), " of ",
                       original.size());
    return trip;
  }
  trip.verdict = Verdict::Exact;
  return trip;
}

}  // namespace kelp::quillon::corpus
