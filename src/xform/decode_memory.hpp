// The memory transform decoders hold for what they buffer: a part record of a
// deflate-container stream (up to 144 MiB, with up to 128 MiB of deflate bytes
// re-created from it), a whole JPEG XL stream (up to 128 MiB). Every extraction
// and test worker may be decoding a member, and create checks transforms side by
// side, so all the decoders of the process share one budget: they hold buffers
// side by side only while these fit in it, and a decoder alone always proceeds.
#pragma once

#include <cstdint>

#include "support/memory_gate.hpp"

namespace kelp::xform {

inline constexpr std::uint64_t DECODE_MEMORY_LIMIT = std::uint64_t{256} << 20;

[[nodiscard]] inline MemoryGate& decode_memory() {
  static MemoryGate gate(DECODE_MEMORY_LIMIT);
  return gate;
}

}  // namespace kelp::xform
