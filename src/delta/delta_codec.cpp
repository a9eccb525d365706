// The dictionary calls that take a load method and content type are part of zstd's
// advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include "delta/delta_codec.hpp"

#include <zstd.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "support/zstd.hpp"

namespace kelp::delta {
namespace {

// Loads `dictionary` the way both sides of the codec do: by copy, with zstd's
// automatic type detection.
std::size_t load_dictionary(ZSTD_CCtx* ctx, Bytes dictionary) {
  return ZSTD_CCtx_loadDictionary_advanced(ctx, dictionary.data(), dictionary.size(), ZSTD_dlm_byCopy,
                                           ZSTD_dct_auto);
}

CompressionContext make_context(std::initializer_list<std::pair<ZSTD_cParameter, int>> parameters) {
  CompressionContext ctx(ZSTD_createCCtx());
  for (const auto& [parameter, value] : parameters) {
    if (ctx && ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), parameter, value))) ctx.reset();
  }
  return ctx;
}

// The compression contexts of one thread's delta trials, reused for every trial.
// The trial uses small hash and chain tables: up to three trials per new chunk
// must stay cheap.
struct DeltaCompressors {
  CompressionContext trial =
      make_context({{ZSTD_c_compressionLevel, 3}, {ZSTD_c_hashLog, 15}, {ZSTD_c_chainLog, 14}});
  CompressionContext plain = make_context({{ZSTD_c_compressionLevel, 1}});
  CompressionContext tight;  // created on first need
  ByteVector frame;          // the trial's output
  ByteVector scratch;        // plain and tight outputs

  // Compresses `input` on `ctx` into `out` (capacity `capacity`); the frame length,
  // or nothing on any zstd error (including a frame that would not fit).
  static std::optional<std::size_t> compress(ZSTD_CCtx* ctx, Bytes input, ByteVector& out, std::size_t capacity) {
    if (out.size() < capacity) out.resize(capacity);
    const std::size_t n = ZSTD_compress2(ctx, out.data(), capacity, input.data(), input.size());
    if (ZSTD_isError(n)) {
      // A failed frame leaves the context inside a session, where zstd refuses new
      // parameters and dictionaries; the parameters themselves stay.
      ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only);
      return std::nullopt;
    }
    return n;
  }

  std::optional<std::size_t> compress_with(ZSTD_CCtx* ctx, int level, Bytes dictionary, Bytes input,
                                           ByteVector& out, std::size_t capacity) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(load_dictionary(ctx, dictionary))) {
      return std::nullopt;
    }
    return compress(ctx, input, out, capacity);
  }
};

DeltaCompressors& thread_delta_compressors() {
  thread_local DeltaCompressors compressors;
  return compressors;
}

constexpr int TRIAL_LEVEL = 3;

}  // namespace

std::optional<ByteVector> try_delta(Bytes dictionary, Bytes plain, const DeltaTrialSettings& settings) {
  DeltaCompressors& z = thread_delta_compressors();
  if (!z.trial || !z.plain) return std::nullopt;
  // A frame longer than half the chunk is rejected anyway, so the output buffer
  // stops there: a frame that would not fit fails early, and fails the first test.
  const std::size_t half = plain.size() / 2;
  const auto m = z.compress_with(z.trial.get(), TRIAL_LEVEL, dictionary, plain, z.frame, half);
  if (!m) return std::nullopt;
  const auto u = DeltaCompressors::compress(z.plain.get(), plain, z.scratch, ZSTD_compressBound(plain.size()));
  if (!u || *m * 100 > std::uint64_t{settings.accept_percent} * *u) return std::nullopt;
  Bytes frame{z.frame.data(), *m};
  if (settings.tight_level > 0) {
    if (!z.tight) {
      z.tight = make_context({{ZSTD_c_windowLog, 20}, {ZSTD_c_hashLog, 17}, {ZSTD_c_chainLog, 18}});
    }
    // Only a strictly smaller frame replaces the trial's; a failure keeps it. The
    // tight frame gets the full bound as room: zstd refuses to start a block that
    // might not fit, so an output cut at the trial's length would lose tight
    // frames a few bytes shorter than it.
    if (z.tight) {
      const auto t = z.compress_with(z.tight.get(), settings.tight_level, dictionary, plain, z.scratch,
                                     ZSTD_compressBound(plain.size()));
      if (t && *t < *m) frame = {z.scratch.data(), *t};
    }
  }
  return ByteVector(frame.begin(), frame.end());
}

Result<ByteVector> decode_delta(ZSTD_DCtx* ctx, Bytes dictionary, Bytes frame, std::uint32_t plain_len,
                                std::uint32_t chunk) {
  ByteVector plain(plain_len);
  KELP_TRY(decode_delta_into(ctx, dictionary, frame, plain, chunk));
  return plain;
}

Result<void> decode_delta_into(ZSTD_DCtx* ctx, Bytes dictionary, Bytes frame, std::span<std::uint8_t> plain,
                               std::uint32_t chunk) {
  // A context shared by many decodes may have been left inside a stream, where zstd
  // refuses a new dictionary; dropping the session keeps the caller's parameters.
  KELP_TRY(zstd_check(ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only)));
  // The encoder loads the dictionary the same way: a chunk that happens to begin
  // with zstd's dictionary magic is read as a structured dictionary on both sides.
  KELP_TRY(zstd_check(
      ZSTD_DCtx_loadDictionary_advanced(ctx, dictionary.data(), dictionary.size(), ZSTD_dlm_byCopy, ZSTD_dct_auto)));
  const std::size_t produced =
      KELP_TRY(zstd_check(ZSTD_decompressDCtx(ctx, plain.data(), plain.size(), frame.data(), frame.size()))
                   .context("delta chunk " + std::to_string(chunk) + " corrupt"));
  if (produced != plain.size()) return fail("delta chunk " + std::to_string(chunk) + " wrong length");
  return {};
}

}  // namespace kelp::delta
