// The walk: goes through a piece's blocks with the replay compressor and, for every
// decision the stream took, compares it with the replay's prediction. Analysis
// writes down the differences; re-creation reads them back at the same places and
// writes the deflate bits of each block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillon/bit_io.hpp"
#include "quillon/deflate_blocks.hpp"
#include "quillon/deflate_params.hpp"
#include "quillon/replay.hpp"

namespace kelp::quillon {

// Analysis: the coded corrections of `blocks`, a whole piece whose plain bytes
// are `plain` (already given to the replay). Fails with the replay's errors when
// a reference cannot be coded.
[[nodiscard]] Expected<std::vector<std::uint8_t>> code_corrections(ReplayCompressor& replay,
                                                                   const DeflateParams& params,
                                                                   std::span<const ParsedBlock> blocks,
                                                                   std::span<const std::uint8_t> plain);

// Re-creation: replays the piece whose plain bytes are `plain` (already given to
// the replay) with the corrections `coded`, writing its blocks to `out`. Returns
// whether the piece ends the stream. Fails with InvalidDeflate ("Reconstruction
// failed") or the replay's errors on data that does not describe a piece.
[[nodiscard]] Expected<bool> rebuild_blocks(ReplayCompressor& replay, const DeflateParams& params,
                                            std::span<const std::uint8_t> coded, std::span<const std::uint8_t> plain,
                                            BitWriter& out);

}  // namespace kelp::quillon
