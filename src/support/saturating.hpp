// Sums of sizes that stop at the largest value instead of wrapping around, for
// totals built from untrusted archive fields.
#pragma once

#include <cstdint>
#include <limits>

namespace kelp {

[[nodiscard]] inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace kelp
