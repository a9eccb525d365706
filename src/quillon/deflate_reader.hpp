// Reads a piece of a deflate stream (RFC 1951): inflates whole blocks while
// recording how each was coded, for the walk to compare with a replay.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillon/deflate_blocks.hpp"
#include "quillon/quillon.hpp"

namespace kelp::quillon {

struct ReadPiece {
  std::vector<ParsedBlock> blocks;
  std::vector<std::uint8_t> plain;  // the piece's new plain bytes
  std::uint64_t end_bit = 0;        // bits of the input the blocks take, counted from its first bit
  bool finished = false;            // the last block is the stream's final one
};

// Reads blocks from `input`, starting `start_bit` (0-7) bits into its first byte.
// `window` holds up to the last 32768 plain bytes before the piece and
// `stream_position` counts all plain bytes before it. Stops after the final
// block, or before a block that would take the new plain bytes past `plain_limit`
// or that `input` does not hold completely; fails when that is the first block
// (PlainTextLimit, ShortRead) and on malformed blocks (InvalidDeflate,
// NonZeroPadding), with the messages of RFC 1951 readers.
[[nodiscard]] Expected<ReadPiece> read_piece(std::span<const std::uint8_t> input, unsigned start_bit,
                                             std::span<const std::uint8_t> window, std::uint64_t stream_position,
                                             std::size_t plain_limit);

}  // namespace kelp::quillon
