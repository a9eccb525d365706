// quillon's entropy coder: a byte-oriented binary range coder with a 32-bit range,
// carries propagated through a cached byte, adaptive 16-bit bit probabilities whose
// adaptation slows as a context learns, and an Elias-gamma-style integer code built
// from those bits.
//
// Correction data is a stream of binary decisions that are almost always
// predicted right; this coder stores them in a few bits each. Encoder and decoder
// must agree bit for bit, so the arithmetic here is exact and part of the format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelp::quillon {

// One adaptive probability: `p` is the chance that the next bit is 0, in units of
// 1/65536, and `n` counts updates (saturating at 126), which slows adaptation.
struct BitContext {
  std::uint16_t p = 32768;
  std::uint8_t n = 0;
};

// The contexts of the integer code: the unary length prefix and the mantissa bits,
// each indexed by position (positions from 31 on share the last context).
struct IntContexts {
  std::array<BitContext, 32> unary{};
  std::array<BitContext, 32> mantissa{};
};

class BinaryEncoder {
 public:
  // Codes `bit` (0 or 1) with `context`, then adapts the context.
  void encode_bit(BitContext& context, unsigned bit);
  // Codes `v`: its bit length in unary, then its bits below the leading one.
  // v = 0, 1, 2 and 0xFFFFFFFF take 1, 2, 4 and 64 decisions.
  void encode_int(IntContexts& contexts, std::uint32_t v);
  // Ends the stream and returns its bytes; trailing zero bytes are left out, since
  // the decoder reads zeros past the end. Encoding nothing gives no bytes.
  [[nodiscard]] std::vector<std::uint8_t> finish() &&;

 private:
  void shift_out();
  void emit(std::uint8_t byte);

  std::uint64_t low_ = 0;  // bit 32 is a pending carry
  std::uint32_t range_ = 0xFFFFFFFF;
  std::uint8_t cache_ = 0;     // the last byte shifted out of low, not yet written
  std::uint64_t pending_ = 1;  // the cache and the 0xFF bytes held back after it
  bool first_ = true;          // the next byte is the leading dummy byte
  std::vector<std::uint8_t> out_;
};

// Reads a stream made by `BinaryEncoder` with the same contexts in the same order.
// Never fails: damaged bytes decode to wrong bits, which the caller's checks catch.
class BinaryDecoder {
 public:
  // A decoder over `bytes`, which must outlive it; bytes past the end read as 0.
  explicit BinaryDecoder(std::span<const std::uint8_t> bytes);

  [[nodiscard]] unsigned decode_bit(BitContext& context);
  // The value `encode_int` coded; a damaged prefix of more than 32 unary bits gives
  // an unspecified value (at most 64 prefix bits are read).
  [[nodiscard]] std::uint32_t decode_int(IntContexts& contexts);

 private:
  [[nodiscard]] std::uint8_t next_byte();

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  std::uint32_t value_ = 0;
  std::uint32_t range_ = 0xFFFFFFFF;
};

}  // namespace kelp::quillon
