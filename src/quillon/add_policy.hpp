// The rules of the add policies that the replay compressor and the estimator
// share: which positions of a token enter the hash chains.
#pragma once

#include <cstdint>

namespace kelp::quillon {

inline constexpr std::uint32_t MIN_MATCH = 3;
inline constexpr std::uint32_t MAX_MATCH = 258;

// Policy 3 keeps the last three positions below every 4 KiB boundary out of the
// chains, whatever token holds them.
[[nodiscard]] constexpr bool below_4k_boundary(std::uint64_t pos) { return pos % 4096 >= 4093; }

// Policy 4 inserts a match's last position besides its first when the match
// reaches the point where a 32 KiB window slides (32768 - 262).
[[nodiscard]] constexpr bool reaches_slide_point(std::uint64_t pos, std::uint32_t length) {
  constexpr std::uint64_t period = 32768;
  constexpr std::uint64_t slide = 32506;
  return pos % period <= slide && (pos + length) % period >= slide;
}

}  // namespace kelp::quillon
