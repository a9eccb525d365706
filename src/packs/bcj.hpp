// The BCJ x86 filter: near CALL/JMP (E8/E9) operands rewritten from relative to
// absolute targets so that repeated targets compress well, and back. It is the
// x86 filter of the xz / LZMA SDK family (with the previous-mask state), run with
// fresh state on each chunk; the length never changes.
#pragma once

#include <cstdint>
#include <span>

#include "support/bytes.hpp"

namespace kelp::packs {

enum class BcjDirection { Encode, Decode };

// Converts `buffer` in place as if its first byte sat at `position` (all position
// arithmetic is modulo 2^32). Decoding with the same position undoes encoding.
void bcj_x86(std::span<std::uint8_t> buffer, std::uint32_t position, BcjDirection direction);

// The detection test for chunks of code: at least 16 E8/E9 candidates whose operand
// ends in a sign byte, fewer than a quarter of them with an all-zero operand.
[[nodiscard]] bool looks_like_x86(Bytes chunk);

}  // namespace kelp::packs
