// The chunks a create run has stored: their ids and the dedup map over them, one
// record per chunk (where it lies, how it is stored, where its plain content can
// be read again), and the chunk side of the index they produce.
//
// Owned by the main thread; during a group's delta trials the workers only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "archive/index.hpp"
#include "create/chunk_sources.hpp"
#include "delta/base_selection.hpp"
#include "support/blake3.hpp"
#include "support/error.hpp"

namespace kelp {

// Chunk numbers by chunk id: an open-addressing table of chunk numbers whose keys
// live in the table's id list, so each stored chunk costs a few bytes here.
class ChunkIdMap {
 public:
  explicit ChunkIdMap(const std::vector<Digest>& ids) : ids_(ids) {}
  [[nodiscard]] std::optional<std::uint32_t> find(const Digest& id) const;
  // Adds chunk `chunk`, whose id must already be in the id list.
  void insert(std::uint32_t chunk);

 private:
  void grow();
  const std::vector<Digest>& ids_;
  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

// How one chunk is stored.
struct ChunkRecord {
  static constexpr std::uint32_t NO_BASE = 0xFFFFFFFF;
  std::uint32_t pack = 0;
  std::uint32_t stored_len = 0;  // payload length in the pack
  std::uint32_t plain_len = 0;
  std::uint32_t base = NO_BASE;  // base chunk of a delta
  std::uint8_t neighbours = 0;   // neighbour mask of a delta
  ChunkSource source;            // where its plain content can be read again
};

class ChunkTable final : public StoredChunks {
 public:
  explicit ChunkTable(const ChunkSources& sources) : sources_(sources), dedup_(ids_) {}
  ChunkTable(const ChunkTable&) = delete;
  ChunkTable& operator=(const ChunkTable&) = delete;

  // The number of the stored chunk with id `id`, if there is one.
  [[nodiscard]] std::optional<std::uint32_t> find(const Digest& id) const { return dedup_.find(id); }

  // Adds a chunk and returns its number. Fails with "chunk id overflow" when chunk
  // numbers would no longer fit in 32 bits.
  [[nodiscard]] Result<std::uint32_t> add(const Digest& id, const ChunkRecord& record);

  // Records that the chunk `filter.chunk`, the last one added, is stored
  // BCJ-filtered with `filter.position`.
  void add_filter(const FilterEntry& filter) { filters_.push_back(filter); }

  // The chunk side of the index: pack chunk counts, chunk sizes, deltas and their
  // neighbour masks (empty when all are 0), and the filter list.
  [[nodiscard]] DiskIndex chunk_index() const;

  // The map digest of `map`, from the ids of the stored chunks.
  [[nodiscard]] Digest map_digest(const FileMap& map) const;

  // Base selection's view.
  [[nodiscard]] std::uint32_t count() const override { return static_cast<std::uint32_t>(records_.size()); }
  [[nodiscard]] StoredChunk chunk(std::uint32_t n) const override;
  [[nodiscard]] std::optional<Bytes> plain_content(std::uint32_t n) const override;
  [[nodiscard]] const Digest& id(std::uint32_t n) const override { return ids_[n]; }

 private:
  const ChunkSources& sources_;
  std::vector<Digest> ids_;  // chunk id by chunk number
  ChunkIdMap dedup_;         // chunk number by chunk id
  std::vector<ChunkRecord> records_;
  std::vector<FilterEntry> filters_;  // ascending chunk numbers
};

}  // namespace kelp
