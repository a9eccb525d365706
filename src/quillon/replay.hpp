// The replay compressor: a deflate compressor described by `DeflateParams`
// (hashing scheme, hash chains with 16-bit positions, add policy, greedy or lazy
// matching), run over a stream's plain data to predict the stream's tokens.
// Analysis and re-creation drive it identically, token by token, so every
// prediction it makes is the same on both sides.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "quillon/deflate_blocks.hpp"
#include "quillon/deflate_params.hpp"

namespace kelp::quillon {

enum class MatchResult { Success, NoInput, NoMoreMatchesFound };

// "Success", "NoInput" or "NoMoreMatchesFound".
[[nodiscard]] std::string_view match_result_name(MatchResult result);

class ReplayCompressor {
 public:
  explicit ReplayCompressor(const DeflateParams& params);
  ~ReplayCompressor();
  ReplayCompressor(ReplayCompressor&&) noexcept;
  ReplayCompressor& operator=(ReplayCompressor&&) noexcept;

  // Makes the next piece's plain bytes available after those seen so far. Older
  // bytes are kept only as far back as the chains can reach. The position stays
  // where the last token left it (at the end of the previous piece's bytes).
  void append(std::span<const std::uint8_t> plain);

  // The stream position of the next token, counted from the stream's first plain
  // byte, and the bytes available from there.
  [[nodiscard]] std::uint64_t position() const;
  [[nodiscard]] std::uint64_t remaining() const;

  // Forgets a match remembered for the next position; called at every block start.
  void start_block();

  // The replay's token at the current position: a literal or a reference.
  [[nodiscard]] Token propose();

  // The reference to predict at the current position when a literal was proposed
  // but the stream holds a reference. Fails with PredictionFailure ("Not enough
  // space left to find a reference", "Didnt find a match {}").
  [[nodiscard]] Expected<Token> propose_reference();

  // The number that codes `distance` for a reference of `length` at the current
  // position: its rank among the chain entries matching at least `length` bytes.
  // Fails with MatchNotFound ("no match found").
  [[nodiscard]] Expected<std::uint32_t> hops(std::uint16_t length, std::uint16_t distance);

  // The distance of the `k`-th (from 1) chain entry matching at least `length`
  // bytes at the current position. Fails with MatchNotFound ("no match found",
  // "not enough data left to match").
  [[nodiscard]] Expected<std::uint16_t> hop_match(std::uint16_t length, std::uint32_t k);

  // Takes `token` at the current position: its positions enter the chains by the
  // add policy and the position moves on by its length. The caller has checked
  // that the token fits in the available bytes.
  void advance(Token token);

  // Takes `length` stored bytes at the current position, each entering the chains
  // like a literal.
  void advance_stored(std::uint32_t length);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Estimates the parameters of the compressor that made a stream from the blocks
// of its first piece and that piece's plain bytes (starting at stream position 0).
// Fails with NoCompressionCandidates ("no candidates found", "no candidate found
// with reasonable chain length", "max_chain_found too large: {}", "max_chain {} is
// larger than configured max_chain_length {}").
[[nodiscard]] Expected<DeflateParams> estimate(std::span<const ParsedBlock> blocks,
                                               std::span<const std::uint8_t> plain);

}  // namespace kelp::quillon
