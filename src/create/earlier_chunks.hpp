// The chunks of an archive that `a` continues, as the create pipeline takes them
// over: their ids (from the version records where they are stored, otherwise from
// their content, decoded as `t` decodes it), their records and the archive's
// filter list.
#pragma once

#include <span>
#include <vector>

#include "archive/archive.hpp"
#include "archive/versions.hpp"
#include "create/chunk_store.hpp"
#include "support/error.hpp"

namespace kelp::create {

// The ids of every chunk of `archive`: those that `chain`'s chunk-id records hold,
// and the others computed by decoding their packs (plain chunks hashed as they lie
// in their decoded pack, delta chunks decoded against their dictionaries). Also
// says from which chunk number on the ids were not all stored, so that the next
// version stores them. Fails with the decoding errors of the packs and deltas,
// each naming its pack or chunk.
struct KnownIds {
  std::vector<Digest> ids;
  std::uint32_t first_unstored = 0;  // ids from here on are not in any record
};
[[nodiscard]] Result<KnownIds> chunk_ids_of(const archive::Archive& archive,
                                            const std::vector<archive::VersionEntry>& chain);

// `archive`'s chunks with `ids`, for `ChunkStore::adopt`, followed by one more:
// the raw chunk that holds the archive's index and footer, `index_chunk` bytes with
// id `index_id`, in a pack of its own numbered after the archive's packs. New packs
// are numbered after it.
[[nodiscard]] ChunkStore::EarlierChunks earlier_chunks(const archive::Archive& archive, std::vector<Digest> ids,
                                                       std::uint32_t index_chunk, const Digest& index_id);

// The content of the plain, unfiltered chunks that the file entries `entries` of
// `archive` name, in ascending chunk order, up to `budget` bytes in all: delta
// bases for the new content of those files. Fails with the decoding errors of the
// packs.
[[nodiscard]] Result<std::vector<ChunkStore::EarlierBase>> delta_bases(const archive::Archive& archive,
                                                                       std::span<const std::uint32_t> entries,
                                                                       std::uint64_t budget);

}  // namespace kelp::create
