// The delta codec: a delta chunk's stored bytes are one zstd frame of its plain
// content compressed with a dictionary made of similar, earlier stored chunks (the
// base and optionally its neighbours).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <zstd.h>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::delta {

// How the delta trial decides.
struct DeltaTrialSettings {
  // A delta is kept only when it is at most this percentage of the chunk compressed
  // alone at level 1 (and at most half the chunk).
  unsigned accept_percent = 50;
  // Above 0, accepted deltas are re-encoded at this zstd level and the smaller frame
  // kept.
  int tight_level = 0;
};

// Tries to code `plain` as a delta against `dictionary`: one zstd frame compressed
// at level 3 with the dictionary (loaded by copy, zstd's automatic dictionary type,
// the same way `decode_delta` loads it). Accepted when the frame is at most half of
// `plain` and at most `accept_percent` % of `plain` compressed alone at level 1;
// returns the frame, or nothing when rejected (any zstd failure rejects). Uses the
// calling thread's compression contexts, created on first use.
[[nodiscard]] std::optional<ByteVector> try_delta(Bytes dictionary, Bytes plain, const DeltaTrialSettings& settings);

// Decodes the delta `frame` of chunk `chunk` with `dictionary` (loaded by copy,
// zstd's automatic dictionary type) on context `ctx`, into exactly `plain_len`
// bytes. A streaming session left on `ctx` is dropped first (its parameters stay),
// and the dictionary stays loaded until the next call, so keep `ctx` for deltas.
// Fails with zstd's error text when the dictionary cannot be loaded, "delta chunk
// {} corrupt" (caused by zstd's error) or "delta chunk {} wrong length".
[[nodiscard]] Result<ByteVector> decode_delta(ZSTD_DCtx* ctx, Bytes dictionary, Bytes frame,
                                              std::uint32_t plain_len, std::uint32_t chunk);

// `decode_delta` into the caller's `plain`, whose size is the plain length.
[[nodiscard]] Result<void> decode_delta_into(ZSTD_DCtx* ctx, Bytes dictionary, Bytes frame,
                                             std::span<std::uint8_t> plain, std::uint32_t chunk);

}  // namespace kelp::delta
