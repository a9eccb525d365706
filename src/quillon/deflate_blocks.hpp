// The blocks of a deflate stream as analysis reads them: what each block holds and
// how it was coded, which is what the estimator and the walk compare a replay with.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kelp::quillon {

// Numbered as the correction of a block's type codes them.
enum class BlockType : std::uint8_t { Dynamic = 0, Stored = 1, Fixed = 2 };

// A literal (length 1, distance 0) or a reference (length 3-258, distance
// 1-32768). The length is how far the token moves the position; a literal's byte
// is the plain byte at its position.
struct Token {
  std::uint16_t length = 1;
  std::uint16_t distance = 0;

  [[nodiscard]] bool is_literal() const { return distance == 0; }
  bool operator==(const Token&) const = default;
};

// One run-length step of a dynamic block's code lengths: a plain length
// (`code` 0-15, `count` 1) or a repeat code (`code` 16, 17 or 18 with its count).
struct LengthStep {
  std::uint8_t code = 0;
  std::uint8_t count = 1;
  bool operator==(const LengthStep&) const = default;
};

// The transmission order of the code-length code's lengths.
inline constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

// The header of a dynamic-Huffman block as written.
struct DynamicTree {
  std::uint16_t hlit = 257;  // literal/length code lengths, 257-286
  std::uint8_t hdist = 1;    // distance code lengths, 1-32
  std::uint8_t hclen = 4;    // code-length code lengths sent, 4-19
  // Code-length code lengths in transmission order (CODE_LENGTH_ORDER); entries
  // from `hclen` on are 0.
  std::array<std::uint8_t, 19> code_length_lengths{};
  std::vector<LengthStep> steps;
};

struct ParsedBlock {
  BlockType type = BlockType::Dynamic;
  bool final = false;
  std::uint64_t plain_start = 0;   // stream position of the block's first plain byte
  std::uint32_t plain_length = 0;  // plain bytes the block produces
  std::vector<Token> tokens;       // Huffman blocks: the tokens, end-of-block not included
  DynamicTree tree;                // dynamic blocks only
};

}  // namespace kelp::quillon
