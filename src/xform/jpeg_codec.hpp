// libjxl's lossless JPEG transcoding, in the calling process. kelp calls it only
// inside its JPEG workers (jpeg.hpp), where whatever a hostile file makes libjxl
// do cannot reach kelp; bench/jpeg_bench.cpp measures it here. libjxl reports its
// failures on standard error, which a worker's is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "support/bytes.hpp"

namespace kelp::xform {

// The JPEG XL stream of the JPEG file `jpeg`, coded with up to `threads` threads,
// from which `rebuild_jpeg` makes `jpeg` again. Nothing when libjxl cannot
// transcode the file (arithmetic coding, damage, some progressive files with
// restart intervals, ...) or the stream would not be shorter than the file.
[[nodiscard]] std::optional<ByteVector> transcode_jpeg(Bytes jpeg, std::size_t threads);

// Why a JPEG was not rebuilt. The values cross between processes.
enum class RebuildFailure : std::uint8_t {
  CannotStart = 1,
  Damaged = 2,
  Truncated = 3,
  NoReconstructionData = 4,
  OutputTooLarge = 5,
  Stopped = 6,  // `admit` or the sink said no
};

// The failure's text, or nothing for a value outside the enumeration.
[[nodiscard]] std::optional<std::string_view> rebuild_failure_text(RebuildFailure failure);

// The image size that a JPEG XL stream's header declares.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rebuilds the JPEG file that the JPEG XL stream `jxl` holds, with up to
// `threads` threads: calls `admit` with the declared image size before anything
// is decoded, then hands the file to `sink` in order and in pieces of at most
// 128 MiB. `expected_size`, the file's size when known (else 0), only sizes the
// output buffer. `admit` or `sink` returning false stops it.
[[nodiscard]] std::expected<void, RebuildFailure> rebuild_jpeg(Bytes jxl, std::uint64_t expected_size,
                                                               std::size_t threads,
                                                               const std::function<bool(ImageSize)>& admit,
                                                               const std::function<bool(Bytes)>& sink);

}  // namespace kelp::xform
