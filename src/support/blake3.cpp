#include "support/blake3.hpp"

#include <vector>

#include "support/blake3_lanes.h"

namespace kelp {

void blake3_each(std::span<const Bytes> messages, std::span<Digest> out) {
  std::vector<const std::uint8_t*> lane_messages;
  std::vector<std::size_t> lane_indexes;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].size() == KELP_BLAKE3_LANE_MESSAGE_LEN) {
      lane_messages.push_back(messages[i].data());
      lane_indexes.push_back(i);
    } else {
      out[i] = blake3(messages[i]);
    }
  }
  if (lane_messages.empty()) return;
  std::vector<Digest> lane_digests(lane_messages.size());
  kelp_blake3_lanes(lane_messages.data(), lane_messages.size(), lane_digests.front().data());
  for (std::size_t k = 0; k < lane_indexes.size(); ++k) out[lane_indexes[k]] = lane_digests[k];
}

}  // namespace kelp
