/*
 * Numbers the chunks of a create run in the order they are added and keeps what is needed to find
 * and describe each one again. `ChunkTable::add` appends id, pack and record under the next
 * number, then enters that number in the dedup map, which compares against the same id list
 * instead of holding keys. Lookups by id probe the map, lookups by number index the arrays, and a
 * chunk's pack comes from a binary search over the runs.
 */
#include "create/chunk_table.hpp"

#include <algorithm>
#include <iterator>

#include "support/u64_map.hpp"

namespace kelp::create {
namespace {

// The highest number given out is 0xFFFFFFFD, so no chunk number can equal UINT32_MAX, the mark of
// an empty slot.
constexpr std::uint32_t MAX_CHUNKS = 0xFFFFFFFE;

std::uint64_t digest_hash(const Digest& id) { return load_le<std::uint64_t>(id.data()); }

}  // namespace

std::size_t ChunkIdMap::home(const Digest& id) const {
  return scaled_slot(digest_hash(id), slots_.size());
}

std::optional<std::uint32_t> ChunkIdMap::find(const Digest& id) const {
  if (slots_.empty()) return std::nullopt;
  // Linear probing that wraps at the end. It terminates because `insert` keeps at least a quarter
  // of the slots empty.
  for (std::size_t i = home(id);; i = i + 1 == slots_.size() ? 0 : i + 1) {
    const std::uint32_t chunk = slots_[i];
    if (chunk == UINT32_MAX) return std::nullopt;
    if (ids_[chunk] == id) return chunk;
  }
}

// With 1024 slots the 769th insert gives 4 * 769 = 3076 > 3072, so the table is rebuilt with 1280
// slots first.
void ChunkIdMap::insert(std::uint32_t chunk) {
  // At most 3/4 full: a probe costs a look at the id list, but runs stay short.
  if (4 * (used_ + 1) > 3 * slots_.size()) rebuild(std::max<std::size_t>(1024, slots_.size() + slots_.size() / 4));
  place(chunk);
}

void ChunkIdMap::place(std::uint32_t chunk) {
  std::size_t i = home(ids_[chunk]);
  while (slots_[i] != UINT32_MAX) i = i + 1 == slots_.size() ? 0 : i + 1;
  slots_[i] = chunk;
  ++used_;
}

void ChunkIdMap::rebuild(std::size_t slots) {
  // `place` counts `used_` up again from zero, so the old count is saved here. The chunk being
  // inserted is not in it; `insert` places that one afterwards.
  const std::size_t chunks = used_;
  slots_ = {};
  slots_.assign(slots, UINT32_MAX);
  used_ = 0;
  // In chunk order, so that of two chunks with one id the lower is found first.
  for (std::uint32_t chunk = 0; chunk < chunks; ++chunk) place(chunk);
}

void PackRuns::add(std::uint32_t chunk, std::uint32_t pack) {
  if (runs_.empty() || runs_.back().pack != pack) runs_.push_back({.first_chunk = chunk, .pack = pack});
}

std::uint32_t PackRuns::pack_of(std::uint32_t chunk) const {
  // Finds the first run that starts after `chunk` and steps back one: with runs starting at 0, 5
  // and 9, chunk 7 lands on 9 and belongs to the run at 5. With no chunk recorded there would be
  // no run to step back to.
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), chunk,
                                      [](std::uint32_t n, const Run& run) { return n < run.first_chunk; });
  return std::prev(after)->pack;
}

Result<std::uint32_t> ChunkTable::add(const Digest& id, const ChunkRecord& record) {
  if (records_.size() >= MAX_CHUNKS) return fail("chunk id overflow");
  const auto chunk = static_cast<std::uint32_t>(records_.size());
  // The id must be in the list before `dedup_.insert`, which reads it from there.
  ids_.push_back(id);
  // For a delta, `offset` holds the base in its low 32 bits and the mask above: base 7 with mask 2
  // becomes 8589934599.
  const bool delta = record.base != ChunkRecord::NO_BASE;
  packs_.add(chunk, record.pack);
  records_.push_back({.stored_len = record.stored_len,
                      .plain_len = record.plain_len,
                      .origin = delta ? Kept::DELTA : record.source.origin,
                      .offset = delta ? record.base | std::uint64_t{record.neighbours} << 32 : record.source.offset});
  dedup_.insert(chunk);
  return chunk;
}

void ChunkTable::add_chunks_to(IndexBuilder& index) const {
  index.reserve_chunks(records_.size());
  packs_.each(count(), [&](std::uint32_t n, std::uint32_t pack) {
    const Kept& record = records_[n];
    index.add_chunk(pack, record.stored_len);
    if (record.delta()) {
      index.add_delta({.chunk = n, .base = static_cast<std::uint32_t>(record.offset), .plain_len = record.plain_len},
                      static_cast<std::uint8_t>(record.offset >> 32));
    }
  });
  index.set_filters(filters_);
}

Digest ChunkTable::map_digest(const archive::FileMap& map) const {
  return kelp::archive::map_digest(map, [&](std::uint32_t chunk) -> const Digest& { return ids_[chunk]; });
}

delta::StoredChunk ChunkTable::chunk(std::uint32_t n) const {
  const Kept& record = records_[n];
  return {.pack = packs_.pack_of(n), .plain_len = record.plain_len, .delta = record.delta(), .source = record.source()};
}

std::optional<Bytes> ChunkTable::plain_content(std::uint32_t n) const {
  return sources_.read(records_[n].source(), records_[n].plain_len);
}

}  // namespace kelp::create
