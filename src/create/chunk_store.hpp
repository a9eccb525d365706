// The chunk stage of a create run: content is cut into pieces (fixed 4 KiB blocks
// or FastCDC chunks), all-zero pieces become zero runs, every other piece is named
// by the BLAKE3 digest of its bytes, and only pieces not stored before are
// appended to the open pack, as plain bytes or as a delta against a similar chunk
// stored earlier. Each file gets the map that rebuilds it from chunks.
//
// New pieces go through a pipeline in groups of up to DELTA_BATCH: what a group
// needs from its input alone (similarity features, checked copies) is prepared on
// the shared pool while the group before it is stored; then its delta trials run
// on the pool against the chunks stored so far, the group is stored in piece
// order, and only then do the delta indexes learn its chunks. What a chunk becomes
// depends only on the input, never on the number of threads.
//
// The store belongs to the main thread, which only orders the groups' results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/index.hpp"
#include "create/chunk_sources.hpp"
#include "create/chunk_table.hpp"
#include "create/open_pack.hpp"
#include "create/packer.hpp"
#include "create/settings.hpp"
#include "delta/base_selection.hpp"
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

class ChunkStore {
 public:
  ChunkStore(const CreateSettings& settings, Packer& packer, CreateStats& stats);
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Where stored chunks can be read again; a caller keeps input mappings here.
  [[nodiscard]] ChunkSources& sources() { return sources_; }

  // How a content is cut and stored.
  struct ContentKind {
    bool fixed = false;  // fixed 4 KiB blocks, else FastCDC
    // x86 code (an executable or a disk image): new chunks that look like code are
    // stored BCJ-filtered, when the filter is on for the run.
    bool code = false;
    // Registration number of a kept mapping of the whole file, holding the content's
    // bytes at the same offsets.
    std::optional<std::uint32_t> origin;
    // The content is kelp's own copy (read, or made by a transform), which the
    // caller keeps unchanged while it is stored: its pieces need no second hashing.
    bool own_copy = false;
  };

  // Cuts `content` (a whole file, or a stream) into pieces and stores it batch by
  // batch; returns its map. Fails with the pack machinery's error, "chunk id
  // overflow", or "file changed while reading" when the bytes of a `content` that
  // is not `own_copy` change while it is stored.
  [[nodiscard]] Result<FileMap> store_content(Bytes content, const ContentKind& kind);

  // The chunks of the archive a run continues, in chunk-number order, with their
  // ids: new content deduplicates against them. Those of `bases` (plain chunks,
  // ascending numbers, with their content) are copied to the staging area and
  // learnt by the delta index, so that new chunks may be coded as deltas against
  // them; the others have no source here. New packs are numbered from
  // `next_pack`. Called before anything is stored; fails with "chunk id overflow".
  struct EarlierBase {
    std::uint32_t chunk = 0;
    ByteVector plain;
  };
  struct EarlierChunks {
    std::vector<Digest> ids;
    std::vector<ChunkRecord> records;  // source-less
    std::vector<FilterEntry> filters;  // decoded, ascending chunk numbers
    std::vector<EarlierBase> bases;
    std::uint32_t next_pack = 0;
  };
  [[nodiscard]] Result<void> adopt(EarlierChunks earlier);

  // The id of stored chunk `n`, and how many there are.
  [[nodiscard]] const Digest& chunk_id(std::uint32_t n) const { return table_.id(n); }
  [[nodiscard]] std::uint32_t chunk_count() const { return table_.count(); }

  // Whether a chunk with id `id` is stored already.
  [[nodiscard]] bool is_stored(const Digest& id) const { return table_.find(id).has_value(); }

  // The map digest of `map`, from the ids of the stored chunks.
  [[nodiscard]] Digest map_digest(const FileMap& map) const { return table_.map_digest(map); }

  // Closes the open pack, if it holds anything, and hands it to the packer.
  [[nodiscard]] Result<void> seal_pack() { return pack_.seal(); }

  // The chunk side of the index: pack chunk counts, chunk sizes, deltas and
  // neighbour masks (the pack table comes from the packer).
  [[nodiscard]] DiskIndex chunk_index() const { return table_.chunk_index(); }

 private:
  struct Piece {
    std::size_t offset = 0;
    std::uint32_t length = 0;
    // The bytes that belong to the content: `length`, or fewer for a last block
    // padded with zeros to a whole block.
    std::uint32_t used = 0;
  };
  struct Batch {
    Bytes buffer;
    std::span<const Piece> pieces;
    std::optional<std::uint32_t> origin;  // as in `ContentKind`
    bool filter_code = false;             // new chunks may be BCJ-filtered
    std::uint64_t offset = 0;             // position of `buffer` in its file
    bool own_copy = false;                // as in `ContentKind`
  };
  enum class Role : std::uint8_t { Zero, Stored, Repeat, New };
  struct PieceRole {
    Role role = Role::New;
    // Stored and New (once stored): the chunk number; Repeat: the batch index of
    // the piece it repeats.
    std::uint32_t number = 0;
  };
  struct NewChunk;

  [[nodiscard]] Result<void> store_fixed(Bytes content, const ContentKind& kind, MapBuilder& map);
  [[nodiscard]] Result<void> store_cdc(Bytes content, const ContentKind& kind, MapBuilder& map);
  [[nodiscard]] Result<void> store_tail(Bytes block_prefix, std::uint64_t offset, bool filter_code, MapBuilder& map);
  [[nodiscard]] Batch batch_of(Bytes content, std::span<const Piece> pieces, const ContentKind& kind) const;
  [[nodiscard]] Result<void> store_batch(const Batch& batch, MapBuilder& map);

  // The pipeline's stages for one batch.
  [[nodiscard]] std::vector<PieceRole> classify(const Batch& batch, std::vector<Digest>& ids) const;
  // The records of a group's new pieces; their checked copies go to `copies`.
  [[nodiscard]] static std::vector<NewChunk> new_group(const Batch& batch, std::span<const Digest> ids,
                                                       std::span<const std::size_t> new_pieces, ByteVector& copies);
  [[nodiscard]] static bool in_parallel(std::span<const NewChunk> group);
  // What a group needs from its input alone; safe to run while the store works.
  void prepare_group(const Batch& batch, std::span<NewChunk> group) const;
  // Delta bases against the chunks stored so far, and the code filter.
  void match_group(const Batch& batch, std::span<NewChunk> group) const;
  [[nodiscard]] Result<void> store_pieces(const Batch& batch, std::size_t from, std::size_t to,
                                          std::span<const Digest> ids, std::vector<PieceRole>& roles,
                                          std::span<NewChunk> group, MapBuilder& map);
  [[nodiscard]] Result<std::uint32_t> store_new(const Batch& batch, const Piece& piece, const Digest& id,
                                                NewChunk& chunk);
  static void hash_pieces(std::span<NewChunk> group, bool parallel);
  void try_delta_stage(NewChunk& chunk, std::uint32_t open_pack) const;
  static void filter_stage(NewChunk& chunk, std::uint64_t file_offset);
  void learn(std::span<const NewChunk> group);

  [[nodiscard]] ChunkSource source_for(const Batch& batch, const Piece& piece, Bytes plain);

  const CreateSettings& settings_;
  CreateStats& stats_;
  FastCdc cdc_;
  ChunkSources sources_;
  ChunkTable table_;
  OpenPack pack_;
  FeatureIndex feature_index_;
  PieceIndex piece_index_;
};

}  // namespace kelp
