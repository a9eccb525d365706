// The dictionary calls that take a load method and content type are part of zstd's
// advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include "delta/delta_codec.hpp"

#include <zstd.h>

#include <string>

#include "support/zstd.hpp"

namespace kelp {

Result<ByteVector> decode_delta(ZSTD_DCtx* ctx, Bytes dictionary, Bytes frame, std::uint32_t plain_len,
                                std::uint32_t chunk) {
  // A context shared by many decodes may have been left inside a stream, where zstd
  // refuses a new dictionary; dropping the session keeps the caller's parameters.
  KELP_TRY(zstd_check(ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only)));
  // The encoder loads the dictionary the same way: a chunk that happens to begin
  // with zstd's dictionary magic is read as a structured dictionary on both sides.
  KELP_TRY(zstd_check(
      ZSTD_DCtx_loadDictionary_advanced(ctx, dictionary.data(), dictionary.size(), ZSTD_dlm_byCopy, ZSTD_dct_auto)));
  ByteVector plain(plain_len);
  const std::size_t produced =
      KELP_TRY(zstd_check(ZSTD_decompressDCtx(ctx, plain.data(), plain.size(), frame.data(), frame.size()))
                   .context("delta chunk " + std::to_string(chunk) + " corrupt"));
  if (produced != plain_len) return fail("delta chunk " + std::to_string(chunk) + " wrong length");
  return plain;
}

}  // namespace kelp
