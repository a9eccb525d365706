// The fixed tables of deflate (RFC 1951): length and distance codes with their
// extra bits, and the fixed Huffman code's lengths.
#pragma once

#include <array>
#include <cstdint>

namespace kelp::quillon {

inline constexpr unsigned LENGTH_CODES = 29;  // symbols 257-285
inline constexpr unsigned DISTANCE_CODES = 30;
inline constexpr unsigned END_OF_BLOCK = 256;
inline constexpr unsigned LITERAL_LENGTH_SYMBOLS = 286;
inline constexpr unsigned MAX_HLIT = 286;
inline constexpr unsigned MAX_HDIST = 30;

inline constexpr std::array<std::uint16_t, LENGTH_CODES> LENGTH_BASE = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, LENGTH_CODES> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint16_t, DISTANCE_CODES> DISTANCE_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint8_t, DISTANCE_CODES> DISTANCE_EXTRA = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,
                                                                            4, 4, 5, 5, 6, 6, 7,  7,  8,  8,
                                                                            9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

namespace detail {
constexpr unsigned scan_code(auto const& base, unsigned value) {
  unsigned code = 0;
  while (code + 1 < base.size() && base[code + 1] <= value) ++code;
  return code;
}
inline constexpr auto LENGTH_CODE_OF = [] {
  std::array<std::uint8_t, 259> table{};
  for (unsigned length = 3; length <= 258; ++length) table[length] = static_cast<std::uint8_t>(scan_code(LENGTH_BASE, length));
  return table;
}();
// Distances up to 256 by value, farther ones by 128-byte steps, as their codes
// change at multiples of 128 from there on.
inline constexpr auto NEAR_DISTANCE_CODE = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned d = 1; d <= 256; ++d) table[d - 1] = static_cast<std::uint8_t>(scan_code(DISTANCE_BASE, d));
  return table;
}();
inline constexpr auto FAR_DISTANCE_CODE = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned step = 2; step < 256; ++step) table[step] = static_cast<std::uint8_t>(scan_code(DISTANCE_BASE, step * 128 + 1));
  return table;
}();
}  // namespace detail

// The length code (0-28, symbol - 257) of a reference length 3-258.
[[nodiscard]] constexpr unsigned length_code(unsigned length) { return detail::LENGTH_CODE_OF[length]; }

// The distance code (0-29) of a distance 1-32768.
[[nodiscard]] constexpr unsigned distance_code(unsigned distance) {
  return distance <= 256 ? detail::NEAR_DISTANCE_CODE[distance - 1] : detail::FAR_DISTANCE_CODE[(distance - 1) >> 7];
}

// The fixed code: literal/length lengths 8, 9, 7, 8 by range; distances 5 bits.
[[nodiscard]] constexpr std::array<std::uint8_t, 288> fixed_literal_lengths() {
  std::array<std::uint8_t, 288> lengths{};
  for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return lengths;
}
[[nodiscard]] constexpr std::array<std::uint8_t, 32> fixed_distance_lengths() {
  std::array<std::uint8_t, 32> lengths{};
  lengths.fill(5);
  return lengths;
}

}  // namespace kelp::quillon
