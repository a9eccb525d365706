// Writes a deflate-container stream: the file's bytes as raw records, except for
// the scanned deflate streams, each written as deflate part records (one per
// quillon piece) that hold the piece's plain data and correction data.
#pragma once

#include <optional>
#include <vector>

#include "support/bytes.hpp"
#include "xform/deflate_container.hpp"
#include "xform/deflate_pieces.hpp"

namespace kelp::xform::container {

// The container stream of `file` with `streams` (in file order) replaced, and the
// `StreamSegment`s their plain segments become. Nothing when there is no stream,
// when the streams' ranges are not ascending inside the file, when a piece would
// need more insertions than a part may hold, or when `memory` does not give the
// stream's room (taken before it is allocated). The streams' pieces are consumed
// as they are written.
[[nodiscard]] std::optional<ContainerOutput> encode_container(Bytes file, std::vector<ScannedStream> streams,
                                                              TransformMemory& memory);

}  // namespace kelp::xform::container
