// The chunk stage of a create run: content is cut into pieces (fixed 4 KiB blocks
// or FastCDC chunks), all-zero pieces become zero runs, every other piece is named
// by the BLAKE3 digest of its bytes, and only pieces not stored before are
// appended to the open pack, as plain bytes, BCJ-filtered, or as a delta against
// a similar chunk stored earlier. Each file gets the map that rebuilds it from
// chunks.
//
// Each new chunk flows through named stages, each in a file of its own: cut
// (chunk_cut), classify (chunk_classify), encode as a delta or filtered
// (chunk_encode) and append (chunk_append); the store only runs them, a batch at a
// time. What a group of new chunks needs from its input alone is prepared on the
// shared pool while the group before it is stored. What a chunk becomes depends
// only on the input, never on the number of threads.
//
// The store belongs to the main thread, which only orders the groups' results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "archive/index.hpp"
#include "create/chunk_table.hpp"
#include "create/settings.hpp"
#include "support/blake3.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::create {

class ChunkSources;
class IndexBuilder;
class Packer;

// Builds a file map, keeping it short: zero runs merge, consecutive chunk numbers
// extend one span.
class MapBuilder {
 public:
  void add_zero(std::uint64_t len);
  void add_chunk(std::uint32_t chunk);
  void add_tail(std::uint32_t chunk, std::uint32_t len);
  [[nodiscard]] const archive::FileMap& map() const { return map_; }
  [[nodiscard]] archive::FileMap take() && { return std::move(map_); }

 private:
  archive::FileMap map_;
};

class ChunkStore {
 public:
  ChunkStore(const CreateSettings& settings, Packer& packer, CreateStats& stats);
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Where stored chunks can be read again; a caller keeps input mappings here.
  [[nodiscard]] ChunkSources& sources();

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
  [[nodiscard]] Result<archive::FileMap> store_content(Bytes content, const ContentKind& kind);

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
    std::vector<archive::FilterEntry> filters;  // decoded, ascending chunk numbers
    std::vector<EarlierBase> bases;
    // The reference of each earlier pack, or archive::NONE: the packs without one
    // that hold bases are offered as references to the new packs.
    std::vector<std::uint32_t> references;
    std::uint32_t next_pack = 0;
  };
  [[nodiscard]] Result<void> adopt(EarlierChunks earlier);

  // The id of stored chunk `n`, and how many there are.
  [[nodiscard]] const Digest& chunk_id(std::uint32_t n) const;
  [[nodiscard]] std::uint32_t chunk_count() const;

  // Whether a chunk with id `id` is stored already.
  [[nodiscard]] bool is_stored(const Digest& id) const;

  // The map digest of `map`, from the ids of the stored chunks.
  [[nodiscard]] Digest map_digest(const archive::FileMap& map) const;

  // Closes the open pack, if it holds anything, and hands it to the packer; then
  // frees the delta indexes, so that the archive's index is built in their memory.
  // Nothing may be stored after it.
  [[nodiscard]] Result<void> finish_storing();

  // Gives `index` the chunk side of the index (the pack table comes from the
  // packer).
  void add_chunks_to(IndexBuilder& index) const;

 private:
  struct Stages;
  std::unique_ptr<Stages> stages_;
};

}  // namespace kelp::create
