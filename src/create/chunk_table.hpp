// The chunks a create run has stored: their ids and the dedup map over them, one
// record per chunk (where it lies, how it is stored, where its plain content can
// be read again), and the chunk side of the index they produce.
//
// Owned by the main thread; during a group's delta trials the workers only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "archive/index.hpp"
#include "create/chunk_sources.hpp"
#include "create/index_builder.hpp"
#include "delta/base_selection.hpp"
#include "support/blake3.hpp"
#include "support/error.hpp"

namespace kelp::create {

// A growing array kept in fixed blocks: appending never moves what is stored, so
// unlike a vector it never holds an old and a new copy at once while it grows, and
// its blocks are filled, not zeroed first.
template <class T>
class BlockArray {
 public:
  static constexpr std::size_t BLOCK = 1u << 16;
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
  void push_back(const T& value) {
    if (size_ % BLOCK == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(BLOCK));
    blocks_.back()[size_ % BLOCK] = value;
    ++size_;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// Chunk numbers by chunk id: an open-addressing table of chunk numbers whose keys
// live in the table's id list. It holds every chunk of the list, so it grows by
// building itself again from the list alone, after letting its old slots go: it
// can grow by a quarter at a time and never holds two tables at once, and each
// stored chunk costs 5.3 to 6.7 bytes here.
class ChunkIdMap {
 public:
  explicit ChunkIdMap(const BlockArray<Digest>& ids) : ids_(ids) {}
  // The lowest chunk number with id `id`, if there is one.
  [[nodiscard]] std::optional<std::uint32_t> find(const Digest& id) const;
  // Adds chunk `chunk`, which must be the id list's last.
  void insert(std::uint32_t chunk);

 private:
  [[nodiscard]] std::size_t home(const Digest& id) const;
  void place(std::uint32_t chunk);
  void rebuild(std::size_t slots);
  const BlockArray<Digest>& ids_;
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> slots_;
  std::size_t used_ = 0;
};

// The pack of every chunk, kept as runs: chunks go to the open pack in the order
// they are numbered, so a pack's chunks are one run and a run costs 8 bytes
// instead of 4 per chunk. Chunks taken over from an archive in any other order
// only make more runs.
class PackRuns {
 public:
  // Records that chunk `chunk`, one past the last recorded, lies in pack `pack`.
  void add(std::uint32_t chunk, std::uint32_t pack);
  // The pack of recorded chunk `chunk`.
  [[nodiscard]] std::uint32_t pack_of(std::uint32_t chunk) const;
  // Calls `visit(chunk, pack)` for each of the first `count` recorded chunks, in order.
  template <class Visit>
  void each(std::uint32_t count, Visit visit) const {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const std::uint32_t end = r + 1 < runs_.size() ? runs_[r + 1].first_chunk : count;
      for (std::uint32_t chunk = runs_[r].first_chunk; chunk < end; ++chunk) visit(chunk, runs_[r].pack);
    }
  }

 private:
  struct Run {
    std::uint32_t first_chunk;
    std::uint32_t pack;
  };
  std::vector<Run> runs_;
};

// How one chunk is stored.
struct ChunkRecord {
  static constexpr std::uint32_t NO_BASE = 0xFFFFFFFF;
  std::uint32_t pack = 0;
  std::uint32_t stored_len = 0;  // payload length in the pack
  std::uint32_t plain_len = 0;
  std::uint32_t base = NO_BASE;  // base chunk of a delta
  std::uint8_t neighbours = 0;   // neighbour mask of a delta
  delta::ChunkSource source;     // where its plain content can be read again
};

class ChunkTable final : public delta::StoredChunks {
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
  void add_filter(const archive::FilterEntry& filter) { filters_.push_back(filter); }

  // Gives `index` the chunk side of the index: every chunk's pack and stored
  // length, the deltas with their neighbour masks, and the filtered chunks.
  void add_chunks_to(IndexBuilder& index) const;

  // The map digest of `map`, from the ids of the stored chunks.
  [[nodiscard]] Digest map_digest(const archive::FileMap& map) const;

  // Base selection's view.
  [[nodiscard]] std::uint32_t count() const override { return static_cast<std::uint32_t>(records_.size()); }
  [[nodiscard]] delta::StoredChunk chunk(std::uint32_t n) const override;
  [[nodiscard]] std::optional<Bytes> plain_content(std::uint32_t n) const override;
  [[nodiscard]] const Digest& id(std::uint32_t n) const override { return ids_[n]; }

 private:
  // A record as the table keeps it, in 20 bytes (its pack is in the pack runs): a
  // delta has no source, so its base and neighbour mask take the source's place,
  // under an origin of its own.
#pragma pack(push, 4)
  struct Kept {
    static constexpr std::uint32_t DELTA = 0xFFFFFFFD;
    std::uint32_t stored_len = 0;
    std::uint32_t plain_len = 0;
    std::uint32_t origin = delta::ChunkSource::NONE;  // or DELTA
    std::uint64_t offset = 0;                  // or base | neighbours << 32
    [[nodiscard]] bool delta() const { return origin == DELTA; }
    [[nodiscard]] delta::ChunkSource source() const {
      return delta() ? delta::ChunkSource{} : delta::ChunkSource{.origin = origin, .offset = offset};
    }
  };
#pragma pack(pop)
  static_assert(sizeof(Kept) == 20);

  const ChunkSources& sources_;
  BlockArray<Digest> ids_;  // chunk id by chunk number
  ChunkIdMap dedup_;        // chunk number by chunk id
  BlockArray<Kept> records_;
  PackRuns packs_;
  std::vector<archive::FilterEntry> filters_;  // ascending chunk numbers
};

}  // namespace kelp::create
