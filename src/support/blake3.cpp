/*
 * Hashes a batch of messages, grouping those of the lane length for the C kernel and hashing the
 * rest singly.
 */
#include "support/blake3.hpp"

#include <array>

#include "support/blake3_lanes.h"

namespace kelp {

void blake3_each(std::span<const Bytes> messages, std::span<Digest> out) {
  // Sixteen messages fill the widest vector unit (AVX-512) in one pass.
  constexpr std::size_t LANES = 16;
  std::array<const std::uint8_t*, LANES> waiting;
  // Messages of other lengths may lie between waiting ones, so each keeps its index for `out`.
  std::array<std::size_t, LANES> waiting_index;
  std::array<Digest, LANES> digests;
  std::size_t count = 0;
  const auto hash_waiting = [&] {
    kelp_blake3_lanes(waiting.data(), count, digests.front().data());
    for (std::size_t k = 0; k < count; ++k) out[waiting_index[k]] = digests[k];
    count = 0;
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].size() != KELP_BLAKE3_LANE_MESSAGE_LEN) {
      out[i] = blake3(messages[i]);
      continue;
    }
    waiting[count] = messages[i].data();
    waiting_index[count++] = i;
    if (count == LANES) hash_waiting();
  }
  // Of 20 lane-length messages, the loop hashes 16 and this call the last 4.
  if (count > 0) hash_waiting();
}

}  // namespace kelp
