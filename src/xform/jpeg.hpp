// The JPEG transform: a JPEG file is stored as a JPEG XL stream made by libjxl's
// lossless JPEG transcoding, which re-codes the file's DCT coefficients with a
// better model and keeps what it needs to rebuild the original file byte for
// byte. kelp has no JPEG codec of its own; whatever libjxl cannot transcode
// exactly is left to the caller to store plain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp {

// JPEG files outside these sizes are never transcoded; a stored stream above the
// largest size is not decoded either.
inline constexpr std::uint64_t MIN_JPEG_SIZE = 512;
inline constexpr std::uint64_t MAX_JPEG_SIZE = 134217728;

// The pixels of a JPEG file's frame as its frame header states them, found by
// walking the marker segments before the first scan without decoding anything; 0
// when no frame header comes first (libjxl then declines the file). Sizes the
// memory a transcoding is expected to take.
[[nodiscard]] std::uint64_t jpeg_frame_pixels(Bytes jpeg);

// The JPEG XL stream of the JPEG file `jpeg`, from which `decode_jpeg` rebuilds
// `jpeg` exactly. Nothing when the file is outside the sizes above or libjxl
// cannot transcode it (arithmetic coding, damage, some progressive files with
// restart intervals, ...). Prints nothing, also when libjxl fails.
[[nodiscard]] std::optional<ByteVector> encode_jpeg(Bytes jpeg);

// Hands the JPEG file rebuilt from the JPEG XL stream `jxl` to `sink`, in order
// and in pieces; `expected_size`, the JPEG's size when known (else 0), only sizes
// the output buffer. Fails with "jpeg decode failed: {}" (libjxl's failure: a
// truncated or damaged stream, a stream without JPEG reconstruction data, an
// output above 128 MiB) or with the sink's error as it is. Prints nothing.
[[nodiscard]] Result<void> decode_jpeg(Bytes jxl, std::uint64_t expected_size,
                                       const std::function<Result<void>(Bytes)>& sink);

}  // namespace kelp
