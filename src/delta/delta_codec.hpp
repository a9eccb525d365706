// The delta codec: a delta chunk's stored bytes are one zstd frame of its plain
// content compressed with a dictionary made of similar, earlier stored chunks (the
// base and optionally its neighbours).
#pragma once

#include <cstdint>

#include <zstd.h>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp {

// Decodes the delta `frame` of chunk `chunk` with `dictionary` (loaded by copy,
// zstd's automatic dictionary type) on context `ctx`, into exactly `plain_len`
// bytes. A streaming session left on `ctx` is dropped first (its parameters stay),
// and the dictionary stays loaded until the next call, so keep `ctx` for deltas.
// Fails with zstd's error text when the dictionary cannot be loaded, "delta chunk
// {} corrupt" (caused by zstd's error) or "delta chunk {} wrong length".
[[nodiscard]] Result<ByteVector> decode_delta(ZSTD_DCtx* ctx, Bytes dictionary, Bytes frame,
                                              std::uint32_t plain_len, std::uint32_t chunk);

}  // namespace kelp
