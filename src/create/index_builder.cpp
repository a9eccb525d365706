/*
 * Collects an archive's index piece by piece in one DiskIndex, which build hands over by move,
 * ending the builder's use.
 */
#include "create/index_builder.hpp"

#include <utility>

namespace kelp::create {

std::size_t IndexBuilder::add_entry(archive::Entry entry) {
  index_.entries.push_back(std::move(entry));
  return index_.entries.size() - 1;
}

void IndexBuilder::add_chunk(std::uint32_t pack, std::uint32_t stored_len) {
  // Grows the table to reach `pack`; a pack number passed over keeps a count of 0.
  if (index_.pack_chunk_counts.size() <= pack) index_.pack_chunk_counts.resize(pack + 1, 0);
  ++index_.pack_chunk_counts[pack];
  index_.chunk_sizes.push_back(stored_len);
}

void IndexBuilder::add_delta(const archive::DeltaEntry& delta, std::uint8_t neighbours) {
  index_.deltas.push_back(delta);
  index_.neighbours.push_back(neighbours);
  any_neighbours_ |= neighbours != 0;
}

archive::DiskIndex IndexBuilder::build() && {
  if (!any_neighbours_) index_.neighbours.clear();
  return std::move(index_);
}

}  // namespace kelp::create
