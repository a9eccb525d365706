// The chunk stage of a create run: content is cut into pieces (fixed 4 KiB blocks
// or FastCDC chunks), all-zero pieces become zero runs, every other piece is named
// by the BLAKE3 digest of its bytes, and only pieces not stored before are appended
// to the open pack. Each file gets the map that rebuilds it from chunks.
//
// The store belongs to the main thread; the shared pool helps inside one batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/index.hpp"
#include "create/packer.hpp"
#include "create/settings.hpp"
#include "support/blake3.hpp"
#include "support/fastcdc.hpp"

namespace kelp {

// Builds a file map, keeping it short: zero runs merge, consecutive chunk numbers
// extend one span.
class MapBuilder {
 public:
  void add_zero(std::uint64_t len);
  void add_chunk(std::uint32_t chunk);
  void add_tail(std::uint32_t chunk, std::uint32_t len);
  [[nodiscard]] const FileMap& map() const { return map_; }
  [[nodiscard]] FileMap take() && { return std::move(map_); }

 private:
  FileMap map_;
};

// Chunk numbers by chunk id: an open-addressing table of chunk numbers whose keys
// live in the store's id table, so each stored chunk costs a few bytes here.
class ChunkIdMap {
 public:
  explicit ChunkIdMap(const std::vector<Digest>& ids) : ids_(ids) {}
  [[nodiscard]] std::optional<std::uint32_t> find(const Digest& id) const;
  // Adds chunk `chunk`, whose id must already be in the id table.
  void insert(std::uint32_t chunk);

 private:
  void grow();
  const std::vector<Digest>& ids_;
  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

class ChunkStore {
 public:
  ChunkStore(const CreateSettings& settings, Packer& packer, CreateStats& stats);
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Cuts `content` (a whole file, or a stream) into pieces, fixed or FastCDC, and
  // stores it batch by batch; returns its map. Fails with the pack machinery's
  // error or "chunk id overflow".
  [[nodiscard]] Result<FileMap> store_content(Bytes content, bool fixed);

  // The map digest of `map`, from the ids of the stored chunks.
  [[nodiscard]] Digest map_digest(const FileMap& map) const;

  // Closes the open pack, if it holds anything, and hands it to the packer.
  [[nodiscard]] Result<void> seal_pack();

  // The chunk side of the index: pack chunk counts, chunk sizes, deltas, filters
  // and neighbour masks (the pack table comes from the packer).
  [[nodiscard]] DiskIndex chunk_index() const;

 private:
  struct Piece {
    std::size_t offset = 0;
    std::uint32_t length = 0;
  };
  [[nodiscard]] Result<void> store_fixed(Bytes content, MapBuilder& map);
  [[nodiscard]] Result<void> store_cdc(Bytes content, MapBuilder& map);
  [[nodiscard]] Result<void> store_batch(Bytes buffer, std::span<const Piece> pieces, MapBuilder& map);
  [[nodiscard]] Result<void> store_tail(Bytes buffer, Piece piece, MapBuilder& map);
  [[nodiscard]] Result<std::uint32_t> store_chunk(Bytes payload, std::uint32_t plain_len, const Digest& id);

  const CreateSettings& settings_;
  Packer& packer_;
  CreateStats& stats_;
  FastCdc cdc_;

  std::vector<Digest> ids_;                 // chunk id by chunk number
  ChunkIdMap dedup_;                        // chunk number by chunk id
  std::vector<std::uint32_t> chunk_sizes_;  // stored length by chunk number
  std::vector<std::uint32_t> pack_chunk_counts_;
  ByteVector open_pack_;
  std::uint32_t open_pack_number_ = 0;
};

}  // namespace kelp
