// The index of the archive a create run writes, assembled in one place as the run
// goes: every member's entry as it is stored and the transform records beside
// them, the chunk side from the chunk table once the last pack is sealed, and the
// pack table from the packer once every pack is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/index.hpp"

namespace kelp::create {

class IndexBuilder {
 public:
  // Adds `entry` as the next entry; returns its number.
  std::size_t add_entry(archive::Entry entry);
  [[nodiscard]] std::size_t entry_count() const { return index_.entries.size(); }
  [[nodiscard]] const archive::Entry& entry(std::size_t n) const { return index_.entries[n]; }

  // Records that entry `xform.file` is stored as a transformed stream.
  void add_xform(const archive::XformMeta& xform) { index_.xforms.push_back(xform); }

  // Room for `count` more chunks.
  void reserve_chunks(std::size_t count) { index_.chunk_sizes.reserve(index_.chunk_sizes.size() + count); }
  // The next stored chunk, in chunk-number order: its pack (chunks are numbered in
  // pack order, so each pack's chunks follow the last one's) and stored length.
  void add_chunk(std::uint32_t pack, std::uint32_t stored_len);
  // The last chunk added is a delta, with `neighbours` as its neighbour mask.
  void add_delta(const archive::DeltaEntry& delta, std::uint8_t neighbours);
  // The chunks stored BCJ-filtered, in ascending chunk order.
  void set_filters(const std::vector<archive::FilterEntry>& filters) {
    index_.filters = archive::delta_code_filters(filters);
  }

  // The pack table and the packs stored against a reference, in pack order.
  void add_pack(const archive::PackEntry& pack) { index_.packs.push_back(pack); }
  void add_pack_ref(const archive::PackRef& ref) { index_.pack_refs.push_back(ref); }

  // The index as assembled so far: the entries, transform records and, once added,
  // the chunk side, as they will be encoded (neighbour masks still kept).
  [[nodiscard]] const archive::DiskIndex& assembled() const { return index_; }

  // The index as it is encoded: the neighbour masks are left out when all are 0.
  [[nodiscard]] archive::DiskIndex build() &&;

 private:
  archive::DiskIndex index_;
  bool any_neighbours_ = false;
};

}  // namespace kelp::create
