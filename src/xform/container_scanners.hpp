// The scanners that find the deflate streams of zip, gzip and PNG files and turn
// each into quillon's pieces, taking their plain and correction data from the
// job's memory. They never fail: a stream that cannot be analysed, or does not fit
// the stream limits, is left out (its bytes stay raw).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "support/bytes.hpp"
#include "xform/deflate_pieces.hpp"
#include "xform/transform.hpp"

namespace kelp::xform::container {

// The deflated members of a zip file, in file order, analysed in parallel (on the
// caller's oneTBB arena). Each member's plain data is one segment, aligned when
// `loose` knows the member's content; in `automatic` mode only such members are
// kept.
[[nodiscard]] std::vector<ScannedStream> scan_zip(Bytes file, const LooseMatcher& loose, bool automatic,
                                                 TransformMemory& memory);

// The members of a gzip file, up to the first that cannot be analysed, with the
// data of the tar members inside as aligned segments.
[[nodiscard]] std::vector<ScannedStream> scan_gzip(Bytes file, TransformMemory& memory);

// The zlib stream of a PNG image's IDAT chunks; nothing when the image is
// malformed, its IDAT chunks are not consecutive, or the stream would not store
// smaller than it is.
[[nodiscard]] std::optional<ScannedStream> scan_png(Bytes file, TransformMemory& memory);

}  // namespace kelp::xform::container
