#include "quillon/binary_coder.hpp"

#include <algorithm>
#include <bit>

namespace kelp::quillon {
namespace {

constexpr std::uint32_t TOP = std::uint32_t{1} << 24;
constexpr std::uint8_t MAX_UPDATES = 126;
constexpr std::int64_t P_MIN = 31;
constexpr std::int64_t P_MAX = 65505;
// The encoder hands its output on in blocks of this size; trailing zeros are only
// dropped from the block not yet handed on, which the format keeps.
constexpr std::size_t HAND_OFF = 65536;
// A damaged integer prefix is cut off after this many bits.
constexpr unsigned MAX_PREFIX_BITS = 64;

// RATE[n] = floor(65536 / (n + 2)): the step of the n-th update, a division saved.
constexpr std::array<std::int64_t, MAX_UPDATES + 1> RATE = [] {
  std::array<std::int64_t, MAX_UPDATES + 1> rate{};
  for (std::size_t n = 0; n < rate.size(); ++n) rate[n] = 65536 / static_cast<std::int64_t>(n + 2);
  return rate;
}();

std::uint32_t split(std::uint32_t range, const BitContext& context) {
  return static_cast<std::uint32_t>((std::uint64_t{range} * context.p) >> 16);
}

void update(BitContext& context, unsigned bit) {
  const std::int64_t target = bit == 0 ? 65536 : 0;
  // An arithmetic shift: the step rounds towards minus infinity on both sides.
  const std::int64_t step = ((target - context.p) * RATE[context.n]) >> 16;
  context.p = static_cast<std::uint16_t>(std::clamp<std::int64_t>(context.p + step, P_MIN, P_MAX));
  if (context.n < MAX_UPDATES) ++context.n;
}

// The smallest multiple of 2^bits that is at least `low`.
std::uint64_t round_up(std::uint64_t low, unsigned bits) {
  const std::uint64_t unit = std::uint64_t{1} << bits;
  return (low + unit - 1) / unit * unit;
}

}  // namespace

void BinaryEncoder::encode_bit(BitContext& context, unsigned bit) {
  const std::uint32_t bound = split(range_, context);
  if (bit == 0) {
    range_ = bound;
  } else {
    low_ += bound;
    range_ -= bound;
  }
  update(context, bit);
  while (range_ < TOP) {
    range_ <<= 8;
    shift_out();
  }
}

void BinaryEncoder::encode_int(IntContexts& contexts, std::uint32_t v) {
  const auto k = static_cast<unsigned>(std::bit_width(v));
  for (unsigned j = 0; j < k; ++j) encode_bit(contexts.unary[j], 1);
  encode_bit(contexts.unary[std::min(k, 31u)], 0);
  for (unsigned i = k < 2 ? 0 : k - 1; i-- > 0;) encode_bit(contexts.mantissa[std::min(i, 31u)], (v >> i) & 1);
}

std::vector<std::uint8_t> BinaryEncoder::finish() && {
  const std::uint64_t high = low_ + range_;
  for (const unsigned bits : {32u, 24u, 16u, 8u}) {
    const std::uint64_t candidate = round_up(low_, bits);
    if (candidate < high) {
      low_ = candidate;
      break;
    }
  }
  for (int i = 0; i < 5; ++i) shift_out();
  const std::size_t handed_on = out_.size() / HAND_OFF * HAND_OFF;
  while (out_.size() > handed_on && out_.back() == 0) out_.pop_back();
  return std::move(out_);
}

void BinaryEncoder::shift_out() {
  if (low_ >= 0xFF000000 && low_ < 0x100000000) {
    // The top byte may still change through a carry: hold it back.
    ++pending_;
    low_ = (low_ << 8) & 0xFFFFFFFF;
    return;
  }
  const auto carry = static_cast<std::uint8_t>(low_ >> 32);
  emit(static_cast<std::uint8_t>(cache_ + carry));
  for (std::uint64_t i = 1; i < pending_; ++i) emit(static_cast<std::uint8_t>(0xFF + carry));
  cache_ = static_cast<std::uint8_t>(low_ >> 24);
  pending_ = 1;
  low_ = (low_ << 8) & 0xFFFFFFFF;
}

void BinaryEncoder::emit(std::uint8_t byte) {
  if (first_) {
    first_ = false;
    return;
  }
  out_.push_back(byte);
}

BinaryDecoder::BinaryDecoder(std::span<const std::uint8_t> bytes) : input_(bytes) {
  for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | next_byte();
}

unsigned BinaryDecoder::decode_bit(BitContext& context) {
  const std::uint32_t bound = split(range_, context);
  unsigned bit = 0;
  if (value_ < bound) {
    range_ = bound;
  } else {
    bit = 1;
    value_ -= bound;
    range_ -= bound;
  }
  update(context, bit);
  while (range_ < TOP) {
    range_ <<= 8;
    value_ = (value_ << 8) | next_byte();
  }
  return bit;
}

std::uint32_t BinaryDecoder::decode_int(IntContexts& contexts) {
  unsigned k = 0;
  while (k < MAX_PREFIX_BITS && decode_bit(contexts.unary[std::min(k, 31u)]) == 1) ++k;
  if (k <= 1) return k;
  std::uint64_t v = std::uint64_t{1} << (k - 1);
  for (unsigned i = k - 1; i-- > 0;) v |= std::uint64_t{decode_bit(contexts.mantissa[std::min(i, 31u)])} << i;
  return static_cast<std::uint32_t>(v);
}

std::uint8_t BinaryDecoder::next_byte() { return position_ < input_.size() ? input_[position_++] : 0; }

}  // namespace kelp::quillon
