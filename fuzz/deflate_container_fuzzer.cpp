// Fuzz target: the deflate-container parser, which reads the stored form of a zip,
// gzip or PNG file back from an archive and so must survive any bytes: every
// damaged stream ends in an error, never in a crash, a hang or an allocation that
// a length field asked for.
//
// The input is a container stream, fed to one parser in pieces of 1 to 4096 bytes
// whose sizes follow from the input's own bytes (the same input always splits the
// same way), then finished. The output is dropped.
// fuzz/deflate_container_seeds makes the seeds from real zip, gzip and PNG files.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "xform/deflate_container.hpp"

namespace {

constexpr std::size_t LARGEST_PIECE = 4096;

// A 64-bit FNV-1a hash of the input: the seed of its piece sizes.
std::uint64_t hash_of(kelp::Bytes input) {
  std::uint64_t hash = 0xCBF29CE484222325;
  for (const std::uint8_t byte : input) hash = (hash ^ byte) * 0x100000001B3;
  return hash;
}

// The next piece size, 1 to LARGEST_PIECE, from a xorshift generator.
std::size_t next_piece(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return 1 + static_cast<std::size_t>(state % LARGEST_PIECE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelp::Bytes input(data, size);
  std::uint64_t state = hash_of(input) | 1;
  const kelp::xform::ContainerParser::Emit drop = [](kelp::Bytes) -> kelp::Result<void> { return {}; };
  kelp::xform::ContainerParser parser;
  while (!input.empty()) {
    const kelp::Bytes piece = input.first(std::min(next_piece(state), input.size()));
    if (!parser.feed(piece, drop)) return 0;
    input = input.subspan(piece.size());
  }
  (void)parser.finish();
  return 0;
}
