/*
 * Turns an existing archive into starting material for a create run: chunk ids, chunk records and
 * plain content to code against. chunk_ids_of takes ids from the version records first and decodes
 * packs only for the gaps, in two parallel passes, the second working on frames the first one
 * saved. Its ids, one per chunk in chunk order, have the shape earlier_chunks needs, which pairs
 * ids with records by position. delta_bases stands apart from both and reads its packs on the
 * calling thread.
 */
#include "create/earlier_chunks.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "delta/delta_codec.hpp"
#include "packs/pack_source.hpp"
#include "support/blake3.hpp"
#include "support/pool.hpp"
#include "support/zstd.hpp"

namespace kelp::create {
namespace {

// Decoded packs kept while ids are computed: a delta's dictionary lies in its own
// pack or in a few others.
constexpr packs::CachePolicy FEW_PACKS{.packs = 4, .references = 4};

// A view into `pack`, not a copy: it is good only while the decoded pack is held.
Bytes chunk_in(const archive::ChunkRef& chunk, Bytes pack) { return pack.subspan(chunk.offset, chunk.stored_len); }

// The dictionary is the bytes of the chunks that dictionary() names, joined in that order. They
// are used as they lie in their packs, without a delta step of their own, so the result is right
// only when those chunks are plain.
Result<Digest> delta_chunk_id(const archive::Archive& archive, std::uint32_t n, Bytes frame, packs::PackSource& packs,
                              ZSTD_DCtx* ctx) {
  const archive::ChunkRef& chunk = archive.chunks[n];
  ByteVector dictionary;
  for (const std::uint32_t d : chunk.dictionary()) {
    const std::shared_ptr<const packs::PackContent> pack = KELP_TRY(packs.get(archive.chunks[d].pack));
    append_bytes(dictionary, chunk_in(archive.chunks[d], pack->bytes()));
  }
  return blake3(KELP_TRY(delta::decode_delta(ctx, dictionary, frame, chunk.plain_len, n)));
}

// Runs `task(p)` for every pack number on the pool; the first error is the result.
template <class Task>
Result<void> for_each_pack(std::uint32_t packs, const Task& task) {
  // Tasks run side by side, so the lock guards `failure`. A failed task does not stop the others,
  // and the error kept is the first to take the lock, which need not be that of the lowest pack
  // number.
  std::mutex failure_lock;
  std::optional<Error> failure;
  parallel_for(packs, [&](std::size_t p) {
    if (auto done = task(static_cast<std::uint32_t>(p)); !done) {
      const std::lock_guard lock(failure_lock);
      if (!failure) failure = std::move(done.error());
    }
  });
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace

Result<KnownIds> chunk_ids_of(const archive::Archive& archive, const std::vector<archive::VersionEntry>& chain) {
  const std::uint32_t count = archive.chunk_count();
  KnownIds known{.ids = std::vector<Digest>(count), .first_unstored = count};
  std::vector<bool> stored(count, false);
  for (const archive::VersionEntry& version : chain) {
    if (!version.records.chunk_ids) continue;
    const archive::ChunkIdRun& run = *version.records.chunk_ids;
    // Ids past the archive's end are ignored: with 10 chunks, a run of 4 ids from chunk 8 fills
    // only 8 and 9. Where runs overlap, the later one in `chain` wins.
    for (std::size_t i = 0; i < run.ids.size() && run.first + i < count; ++i) {
      known.ids[run.first + i] = run.ids[i];
      stored[run.first + i] = true;
    }
  }
  const auto unstored = std::ranges::find(stored, false);
  if (unstored == stored.end()) return known;
  // This is the first gap, not a count of stored ids: with 5 chunks and records for 0, 1 and 3 it
  // is 2. Chunk 3 still keeps its recorded id and is not hashed again.
  known.first_unstored = static_cast<std::uint32_t>(unstored - stored.begin());
  // First pack by pack: plain chunks are hashed, the frames of delta chunks kept.
  // Then by the pack of their base, so that each task decodes the packs of its
  // deltas' dictionaries once. Every chunk's id and frame has one writer.
  // Frames by position in the index's delta list, which is in chunk order.
  const std::vector<archive::DeltaEntry>& deltas = archive.index.deltas;
  std::vector<ByteVector> frames(deltas.size());
  KELP_TRY(for_each_pack(archive.pack_count(), [&](std::uint32_t p) -> Result<void> {
    packs::PackSource packs(archive, FEW_PACKS);
    std::shared_ptr<const packs::PackContent> pack;
    // The first delta at or after this pack's first chunk. From here `delta` moves in step with
    // `n`, so its distance from the start is the slot in `frames`.
    auto delta = std::ranges::lower_bound(deltas, archive.pack_first_chunk[p], {}, &archive::DeltaEntry::chunk);
    for (std::uint32_t n = archive.pack_first_chunk[p]; n < archive.pack_first_chunk[p + 1]; ++n) {
      const archive::ChunkRef& chunk = archive.chunks[n];
      const bool is_delta = chunk.is_delta();
      if (!stored[n]) {
        // The pack is decoded at the first chunk that lacks an id, so a pack whose ids are all
        // recorded is never decoded here.
        if (!pack) pack = KELP_TRY(packs.get(p));
        const Bytes bytes = chunk_in(chunk, pack->bytes());
        if (is_delta) {
          // Copied, because the decoded pack is released when this task ends and the second pass
          // still needs the frame.
          frames[static_cast<std::size_t>(delta - deltas.begin())].assign(bytes.begin(), bytes.end());
        } else {
          known.ids[n] = blake3(bytes);
        }
      }
      // Advances for deltas with a recorded id too; otherwise later frames would land in the wrong
      // slots.
      if (is_delta) ++delta;
    }
    return {};
  }));
  std::vector<std::vector<std::uint32_t>> by_base_pack(archive.pack_count());  // delta positions
  for (std::uint32_t i = 0; i < deltas.size(); ++i) {
    // Grouped by the pack of the base, not the delta's own: a delta in pack 7 with its base in
    // pack 2 is handled by task 2.
    if (!stored[deltas[i].chunk]) by_base_pack[archive.chunks[deltas[i].base].pack].push_back(i);
  }
  KELP_TRY(for_each_pack(archive.pack_count(), [&](std::uint32_t p) -> Result<void> {
    if (by_base_pack[p].empty()) return {};
    packs::PackSource packs(archive, FEW_PACKS);
    // One context per task, since a zstd context must not be used by two threads at once.
    DecompressionContext ctx(ZSTD_createDCtx());
    if (!ctx) return fail("zstd context");
    for (const std::uint32_t i : by_base_pack[p]) {
      known.ids[deltas[i].chunk] = KELP_TRY(delta_chunk_id(archive, deltas[i].chunk, frames[i], packs, ctx.get()));
      // Gives the frame's memory back as soon as its id is known, rather than at the end of the
      // pass.
      frames[i] = {};
    }
    return {};
  }));
  return known;
}

// Each number in `entries` must be that of a file entry, as std::get throws for another kind.
Result<std::vector<ChunkStore::EarlierBase>> delta_bases(const archive::Archive& archive,
                                                         std::span<const std::uint32_t> entries, std::uint64_t budget) {
  std::vector<std::uint32_t> chunks;
  for (const std::uint32_t entry : entries) {
    for (const archive::Segment& segment : std::get<archive::File>(archive.index.entries[entry].kind).map) {
      if (const auto* span = std::get_if<archive::Span>(&segment)) {
        for (std::uint32_t i = 0; i < span->count; ++i) chunks.push_back(span->first + i);
      } else if (const auto* tail = std::get_if<archive::Tail>(&segment)) {
        chunks.push_back(tail->chunk);
      }
    }
  }
  // Files can share chunks. Sorting brings repeats together for unique, and also lets chunks of
  // one pack follow each other, so the small pack cache serves them.
  std::ranges::sort(chunks);
  const auto [repeated, end] = std::ranges::unique(chunks);
  chunks.erase(repeated, end);
  std::vector<ChunkStore::EarlierBase> bases;
  packs::PackSource packs(archive, FEW_PACKS);
  std::uint64_t total = 0;
  for (const std::uint32_t n : chunks) {
    const archive::ChunkRef& chunk = archive.chunks[n];
    if (chunk.is_delta()) continue;
    // Stops at the first chunk that does not fit, even if a later one would: with a budget of 100
    // and lengths 60, 50 and 30, only the 60 is taken.
    if (total + chunk.plain_len > budget) break;
    total += chunk.plain_len;
    const std::shared_ptr<const packs::PackContent> pack = KELP_TRY(packs.get(chunk.pack));
    const Bytes plain = chunk_in(chunk, pack->bytes());
    bases.push_back({.chunk = n, .plain = ByteVector(plain.begin(), plain.end())});
  }
  return bases;
}

ChunkStore::EarlierChunks earlier_chunks(const archive::Archive& archive, std::vector<Digest> ids,
                                         std::uint32_t index_chunk, const Digest& index_id) {
  ChunkStore::EarlierChunks earlier{.ids = std::move(ids), .filters = archive.filters, .references = archive.references};
  earlier.records.reserve(archive.chunks.size() + 1);
  for (const archive::ChunkRef& chunk : archive.chunks) {
    earlier.records.push_back({.pack = chunk.pack,
                               .stored_len = chunk.stored_len,
                               .plain_len = chunk.plain_len,
                               .base = chunk.is_delta() ? chunk.base : ChunkRecord::NO_BASE,
                               .neighbours = chunk.neighbours});
  }
  // Id and record are appended together, so both sit at number archive.chunks.size(). That holds
  // only if `ids` came with exactly one id per chunk.
  earlier.ids.push_back(index_id);
  earlier.records.push_back({.pack = archive.pack_count(), .stored_len = index_chunk, .plain_len = index_chunk});
  // With 3 packs, numbered 0 to 2, the index chunk is in pack 3 and new packs start at 4.
  earlier.next_pack = archive.pack_count() + 1;
  return earlier;
}

}  // namespace kelp::create
