// FastCDC content-defined chunking (the 2020 algorithm, normalization level 1).
//
// A cut point is sought with a gear rolling hash, two bytes per step. With
// b = round(log2(avg)), the mask has b + 1 one-bits while the chunk is shorter than
// `avg` and b - 1 one-bits after it; no chunk is shorter than `min` or longer than
// `max`, except that the last chunk of the input may be shorter. Whether a length
// passes the test depends only on the 64 bytes before it, so an edit moves only
// the cut points near it; the looser mask's bits are among the stricter one's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/bytes.hpp"

namespace kelp {

class FastCdc {
 public:
  // Requires 64 <= min <= avg <= max.
  FastCdc(std::uint32_t min, std::uint32_t avg, std::uint32_t max);
  // With given cut masks instead of ones derived from `avg`: `mask_small` for
  // lengths below `avg`, `mask_large` from it on. Bit 63 must be clear in both.
  FastCdc(std::uint32_t min, std::uint32_t avg, std::uint32_t max, std::uint64_t mask_small,
          std::uint64_t mask_large);

  // Length of the chunk that starts at the front of `data` (all of it when it is
  // no longer than `min`).
  [[nodiscard]] std::size_t cut(Bytes data) const;

  // Appends the lengths of the chunks of `data`, in order, to `lengths`.
  void split(Bytes data, std::vector<std::uint32_t>& lengths) const;

 private:
  std::uint32_t min_, avg_, max_;
  std::uint64_t mask_small_, mask_large_;
};

}  // namespace kelp
