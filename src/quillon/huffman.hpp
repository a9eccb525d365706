// Huffman codes of deflate: code lengths built from symbol frequencies the way
// common deflate compressors build them (so that a dynamic block's tree can be
// predicted from its tokens), canonical codes from lengths, and a decoding table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelp::quillon {

// Code lengths of at most `limit` bits for symbols with the given frequencies:
// a Huffman tree built with a binary heap ordered by weight, ties by depth, and
// lengths above the limit moved down as deflate compressors do. Lists symbols 0 up
// to the last one with a non-zero length. With fewer than two used symbols, two
// symbols get length 1 (the used one, or 0, and 0 or 1).
[[nodiscard]] std::vector<std::uint8_t> code_lengths(std::span<const std::uint32_t> frequencies, unsigned limit);

// The canonical code of every symbol of `lengths`, bit-reversed so that it can be
// written least significant bit first. Symbols of length 0 get code 0. Lengths
// that over-subscribe the code space still give codes (wrong ones); a caller
// writing them makes a stream that a reader rejects, never a memory fault.
[[nodiscard]] std::vector<std::uint16_t> canonical_codes(std::span<const std::uint8_t> lengths);

// Whether `lengths` (each at most 15) form a complete prefix code, or a usable
// incomplete one: a single code of length 1, or no code at all when `allow_empty`.
[[nodiscard]] bool usable_code(std::span<const std::uint8_t> lengths, bool allow_empty);

// Decodes symbols of a code given by its lengths, from a bit buffer read least
// significant bit first: a table over the first TABLE_BITS bits, then a canonical
// walk for longer codes.
class HuffmanDecoder {
 public:
  static constexpr unsigned TABLE_BITS = 10;

  explicit HuffmanDecoder(std::span<const std::uint8_t> lengths);

  struct Entry {
    std::uint16_t symbol;
    std::uint8_t length;  // 0: not a code (an incomplete code's hole) or longer than the table
  };
  // The symbol whose code starts `bits` (at least 15 bits available, LSB first),
  // and its length; length 0 when no code starts there.
  [[nodiscard]] Entry decode(std::uint32_t bits) const;

 private:
  std::vector<Entry> table_;
  std::vector<std::uint16_t> count_;    // codes per length
  std::vector<std::uint16_t> symbols_;  // symbols in canonical order
};

}  // namespace kelp::quillon
