#include "create/chunk_table.hpp"

namespace kelp::create {
namespace {

constexpr std::uint32_t MAX_CHUNKS = 0xFFFFFFFE;

std::uint64_t digest_hash(const Digest& id) { return load_le<std::uint64_t>(id.data()); }

}  // namespace

std::optional<std::uint32_t> ChunkIdMap::find(const Digest& id) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = digest_hash(id) & mask;; i = (i + 1) & mask) {
    const std::uint32_t chunk = slots_[i];
    if (chunk == UINT32_MAX) return std::nullopt;
    if (ids_[chunk] == id) return chunk;
  }
}

void ChunkIdMap::insert(std::uint32_t chunk) {
  // At most 3/4 full: a probe costs a look at the id list, but runs stay short.
  if (4 * (used_ + 1) > 3 * slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = digest_hash(ids_[chunk]) & mask;
  while (slots_[i] != UINT32_MAX) i = (i + 1) & mask;
  slots_[i] = chunk;
  ++used_;
}

void ChunkIdMap::grow() {
  auto old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(1024, 2 * old.size()), UINT32_MAX);
  used_ = 0;
  for (const std::uint32_t chunk : old) {
    if (chunk != UINT32_MAX) insert(chunk);
  }
}

Result<std::uint32_t> ChunkTable::add(const Digest& id, const ChunkRecord& record) {
  if (records_.size() >= MAX_CHUNKS) return fail("chunk id overflow");
  const auto chunk = static_cast<std::uint32_t>(records_.size());
  ids_.push_back(id);
  const bool delta = record.base != ChunkRecord::NO_BASE;
  records_.push_back({.pack = record.pack,
                      .stored_len = record.stored_len,
                      .plain_len = record.plain_len,
                      .origin = delta ? Kept::DELTA : record.source.origin,
                      .offset = delta ? record.base | std::uint64_t{record.neighbours} << 32 : record.source.offset});
  dedup_.insert(chunk);
  return chunk;
}

void ChunkTable::add_chunks_to(IndexBuilder& index) const {
  index.reserve_chunks(records_.size());
  for (std::uint32_t n = 0; n < records_.size(); ++n) {
    const Kept& record = records_[n];
    index.add_chunk(record.pack, record.stored_len);
    if (record.delta()) {
      index.add_delta({.chunk = n, .base = static_cast<std::uint32_t>(record.offset), .plain_len = record.plain_len},
                      static_cast<std::uint8_t>(record.offset >> 32));
    }
  }
  index.set_filters(filters_);
}

Digest ChunkTable::map_digest(const archive::FileMap& map) const {
  return kelp::archive::map_digest(map, [&](std::uint32_t chunk) -> const Digest& { return ids_[chunk]; });
}

delta::StoredChunk ChunkTable::chunk(std::uint32_t n) const {
  const Kept& record = records_[n];
  return {.pack = record.pack, .plain_len = record.plain_len, .delta = record.delta(), .source = record.source()};
}

std::optional<Bytes> ChunkTable::plain_content(std::uint32_t n) const {
  return sources_.read(records_[n].source(), records_[n].plain_len);
}

}  // namespace kelp::create
