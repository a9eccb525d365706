#include "support/fastcdc.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>

namespace kelp {

namespace {

// Each step shifts the fingerprint left by one bit, so a byte leaves the 64-bit
// fingerprint 64 bytes later: the cut test sees exactly the last 64 bytes.
constexpr std::size_t WINDOW = 64;

// Cut bits are taken from the high bits, which mix in the most bytes, spread out so
// that each one brings its own bytes into the test. Bit 63 stays out: the two-byte
// step loses it (see `scan`).
constexpr unsigned MASK_TOP_BIT = 62;
constexpr unsigned MASK_SPAN = 48;

constexpr std::uint64_t splitmix64(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// A fixed seed: the same content must be cut the same way by every build, or
// unchanged data would stop deduplicating against itself.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6B656C70;
  for (auto& entry : table) entry = splitmix64(state);
  return table;
}

constexpr std::array<std::uint64_t, 256> GEAR = make_gear();

constexpr std::array<std::uint64_t, 256> GEAR_SHIFTED = [] {
  auto table = GEAR;
  for (auto& entry : table) entry <<= 1;
  return table;
}();

// `bits` one-bits spread evenly over the MASK_SPAN bits ending at MASK_TOP_BIT.
constexpr std::uint64_t spread_mask(unsigned bits) {
  std::uint64_t mask = 0;
  for (unsigned k = 0; k < bits; ++k) mask |= std::uint64_t{1} << (MASK_TOP_BIT - k * MASK_SPAN / bits);
  return mask;
}

// The loose mask is the strict one without its two lowest bits, so a length that
// passes the strict test passes the loose one too: normalization only ever relaxes
// the test once a chunk reaches the average.
constexpr std::uint64_t loosened(std::uint64_t strict) {
  for (int drop = 0; drop < 2; ++drop) strict &= strict - 1;
  return strict;
}

// round(log2(value)) for value >= 1, in integers: log2 rounds up from
// sqrt(2) * 2^b on, that is when value^2 >= 2^(2b + 1).
unsigned rounded_log2(std::uint32_t value) {
  auto b = static_cast<unsigned>(std::bit_width(value)) - 1;
  if (std::uint64_t{value} * value >= std::uint64_t{1} << (2 * b + 1)) ++b;
  return b;
}

// Feeds data[from, to) into the fingerprint `fp` and returns the first length in
// (from, to] at which `fp` has none of the bits of `mask` set, or 0 when there is
// none. Two bytes per step: the first byte goes in pre-shifted, which leaves `fp`
// one bit further left than the one-byte fingerprint, so it is tested against the
// mask shifted alike; adding the second byte then gives the exact fingerprint
// again. This saves a shift per byte and cuts where one byte per step would.
inline std::size_t scan(const std::uint8_t* data, std::size_t from, std::size_t to, std::uint64_t mask,
                        std::uint64_t& fp) {
  const std::uint64_t mask_shifted = mask << 1;
  std::size_t i = from;
  for (; i + 2 <= to; i += 2) {
    fp = (fp << 2) + GEAR_SHIFTED[data[i]];
    if ((fp & mask_shifted) == 0) return i + 1;
    fp += GEAR[data[i + 1]];
    if ((fp & mask) == 0) return i + 2;
  }
  if (i < to) {
    fp = (fp << 1) + GEAR[data[i]];
    if ((fp & mask) == 0) return i + 1;
  }
  return 0;
}

// The mask for lengths below `avg`: b + 1 one-bits, with b = round(log2(avg)).
std::uint64_t strict_mask(std::uint32_t avg) { return spread_mask(rounded_log2(avg) + 1); }

}  // namespace

FastCdc::FastCdc(std::uint32_t min, std::uint32_t avg, std::uint32_t max)
    : FastCdc(min, avg, max, strict_mask(avg), loosened(strict_mask(avg))) {}

FastCdc::FastCdc(std::uint32_t min, std::uint32_t avg, std::uint32_t max, std::uint64_t mask_small,
                 std::uint64_t mask_large)
    : min_(min), avg_(avg), max_(max), mask_small_(mask_small), mask_large_(mask_large) {
  assert(WINDOW <= min && min <= avg && avg <= max);
  assert((mask_small | mask_large) >> 63 == 0);
}

std::size_t FastCdc::cut(Bytes data) const {
  const std::size_t size = data.size();
  if (size <= min_) return size;
  const std::size_t end = std::min<std::size_t>(size, max_);
  // Normalization: lengths below the average must pass the stricter mask.
  const std::size_t strict_end = std::min<std::size_t>(end, avg_ - 1);
  const std::uint8_t* bytes = data.data();
  // No cut falls below `min_`, so hashing starts only one window before it: the
  // fingerprint of every tested length then covers a full window, and a cut depends
  // on the content before it, not on where the chunk began.
  std::uint64_t fp = 0;
  for (std::size_t i = min_ - WINDOW; i < min_ - 1; ++i) fp = (fp << 1) + GEAR[bytes[i]];
  if (const std::size_t length = scan(bytes, min_ - 1, strict_end, mask_small_, fp)) return length;
  if (const std::size_t length = scan(bytes, strict_end, end, mask_large_, fp)) return length;
  return end;
}

void FastCdc::split(Bytes data, std::vector<std::uint32_t>& lengths) const {
  while (!data.empty()) {
    const std::size_t length = cut(data);
    lengths.push_back(static_cast<std::uint32_t>(length));
    data = data.subspan(length);
  }
}

}  // namespace kelp
