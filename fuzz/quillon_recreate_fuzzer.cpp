// Fuzz target: quillon's re-creation of deflate bytes from plain data and
// correction data, the decoder side of a stored deflate stream, which reads what
// an archive holds and so must survive any bytes.
//
// Input layout: a sequence of parts, each
//   u32  plain length, little-endian, cut to the bytes that follow
//   u32  correction length, likewise
//   the plain bytes, then the correction bytes.
// The parts are re-created in order over one fresh stream state, as the parts of
// one stream are, until one fails or the input ends. fuzz/quillon_seeds makes the
// seeds from the pieces of real zlib streams.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/quillon.hpp"

namespace {

constexpr std::size_t PART_HEADER = 8;

std::uint32_t load_u32(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Takes the first `length` bytes (or all there are) off `input`.
std::span<const std::uint8_t> take(std::span<const std::uint8_t>& input, std::size_t length) {
  const std::span<const std::uint8_t> taken = input.first(std::min(length, input.size()));
  input = input.subspan(taken.size());
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  kelp::quillon::StreamState state;
  while (input.size() >= PART_HEADER) {
    const std::uint32_t plain_len = load_u32(input);
    const std::uint32_t correction_len = load_u32(input.subspan(4));
    input = input.subspan(PART_HEADER);
    const std::span<const std::uint8_t> plain = take(input, plain_len);
    const std::span<const std::uint8_t> corrections = take(input, correction_len);
    if (!kelp::quillon::recreate(state, plain, corrections)) break;
  }
  return 0;
}
