// Token streams for the replay and estimation tests: real ones from zlib (see
// zlib_deflate.hpp), read back by quillon's deflate reader, and hand-made ones
// whose every reference is placed on purpose.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "quillon/deflate_reader.hpp"
#include "quillon/replay.hpp"
#include "zlib_deflate.hpp"

namespace kelp::quillon::testing {

// The blocks and plain bytes of a whole raw-deflate stream.
inline ReadPiece read_stream(std::span<const std::uint8_t> deflate) {
  Expected<ReadPiece> piece = read_piece(deflate, 0, {}, 0, PIECE_PLAIN_LIMIT);
  return piece ? std::move(*piece) : ReadPiece{};
}

// Tokens whose proposal by a replay with `params` differs from the stream's.
inline std::size_t mispredicted(const DeflateParams& params, std::span<const ParsedBlock> blocks,
                                std::span<const std::uint8_t> plain) {
  ReplayCompressor replay(params);
  replay.append(plain);
  std::size_t wrong = 0;
  for (const ParsedBlock& block : blocks) {
    replay.start_block();
    if (block.type == BlockType::Stored) {
      replay.advance_stored(block.plain_length);
      continue;
    }
    for (const Token& token : block.tokens) {
      if (replay.propose() != token) ++wrong;
      replay.advance(token);
    }
  }
  return wrong;
}

// A hand-made stream: literals and references appended in order, every
// reference copying what it points to.
struct StreamBuilder {
  std::vector<std::uint8_t> plain;
  std::vector<Token> tokens;

  void literal(std::uint8_t byte) {
    plain.push_back(byte);
    tokens.push_back(Token{});
  }
  void literals(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) literal(byte);
  }
  void literals(std::string_view text) {
    for (const char c : text) literal(static_cast<std::uint8_t>(c));
  }
  void random_literals(std::size_t count, std::mt19937& random) {
    for (std::size_t i = 0; i < count; ++i) literal(static_cast<std::uint8_t>(random()));
  }
  void copy(std::uint16_t distance, std::uint16_t length) {
    for (std::uint16_t i = 0; i < length; ++i) plain.push_back(plain[plain.size() - distance]);
    tokens.push_back(Token{length, distance});
  }

  // One block holding every token so far.
  [[nodiscard]] ParsedBlock block(BlockType type = BlockType::Dynamic) const {
    ParsedBlock block;
    block.type = type;
    block.final = true;
    block.plain_length = static_cast<std::uint32_t>(plain.size());
    block.tokens = tokens;
    return block;
  }
};

// A stored block of `length` bytes starting at `start`.
inline ParsedBlock stored_block(std::uint64_t start, std::uint32_t length) {
  ParsedBlock block;
  block.type = BlockType::Stored;
  block.plain_start = start;
  block.plain_length = length;
  return block;
}

}  // namespace kelp::quillon::testing
