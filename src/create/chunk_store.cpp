#include "create/chunk_store.hpp"

#include <array>
#include <cstring>
#include <unordered_map>

#include "support/pool.hpp"

namespace kelp {
namespace {

// Batches cap the per-piece bookkeeping while letting one file be stored in steps.
constexpr std::size_t BATCH_BYTES = 256u << 20;
// Below these amounts, task start-up costs more than the pool saves.
constexpr std::size_t PARALLEL_HASH_BYTES = 512u << 10;

constexpr std::uint32_t MAX_CHUNKS = 0xFFFFFFFE;

bool all_zero(Bytes bytes) {
  // Every byte equals its successor and the first is zero.
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

std::uint64_t digest_hash(const Digest& id) { return load_le<std::uint64_t>(id.data()); }

struct DigestHash {
  std::size_t operator()(const Digest& id) const { return digest_hash(id); }
};

}  // namespace

void MapBuilder::add_zero(std::uint64_t len) {
  if (!map_.empty()) {
    if (auto* zero = std::get_if<Zero>(&map_.back())) {
      zero->len += len;
      return;
    }
  }
  map_.emplace_back(Zero{len});
}

void MapBuilder::add_chunk(std::uint32_t chunk) {
  if (!map_.empty()) {
    if (auto* span = std::get_if<Span>(&map_.back()); span && span->first + std::uint64_t{span->count} == chunk) {
      ++span->count;
      return;
    }
  }
  map_.emplace_back(Span{chunk, 1});
}

void MapBuilder::add_tail(std::uint32_t chunk, std::uint32_t len) { map_.emplace_back(Tail{chunk, len}); }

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
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = digest_hash(ids_[chunk]) & mask;
  while (slots_[i] != UINT32_MAX) i = (i + 1) & mask;
  slots_[i] = chunk;
  ++used_;
}

void ChunkIdMap::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(1024, 2 * old.size()), UINT32_MAX);
  used_ = 0;
  for (const std::uint32_t chunk : old) {
    if (chunk != UINT32_MAX) insert(chunk);
  }
}

ChunkStore::ChunkStore(const CreateSettings& settings, Packer& packer, CreateStats& stats)
    : settings_(settings),
      packer_(packer),
      stats_(stats),
      cdc_(settings.cdc_min, settings.cdc_avg, settings.cdc_max),
      dedup_(ids_) {
  open_pack_.reserve(settings_.pack_bytes);
}

Result<FileMap> ChunkStore::store_content(Bytes content, bool fixed) {
  MapBuilder map;
  KELP_TRY(fixed ? store_fixed(content, map) : store_cdc(content, map));
  return std::move(map).take();
}

Result<void> ChunkStore::store_fixed(Bytes content, MapBuilder& map) {
  std::vector<Piece> batch;
  std::size_t batch_bytes = 0;
  std::size_t offset = 0;
  for (; content.size() - offset >= FIXED_BLOCK; offset += FIXED_BLOCK) {
    batch.push_back({offset, FIXED_BLOCK});
    batch_bytes += FIXED_BLOCK;
    if (batch_bytes >= BATCH_BYTES) {
      KELP_TRY(store_batch(content, batch, map));
      batch.clear();
      batch_bytes = 0;
    }
  }
  KELP_TRY(store_batch(content, batch, map));
  if (offset < content.size()) {
    KELP_TRY(store_tail(content, {offset, static_cast<std::uint32_t>(content.size() - offset)}, map));
  }
  return {};
}

Result<void> ChunkStore::store_cdc(Bytes content, MapBuilder& map) {
  std::vector<Piece> batch;
  std::size_t batch_bytes = 0;
  for (std::size_t offset = 0; offset < content.size();) {
    const auto length = static_cast<std::uint32_t>(cdc_.cut(content.subspan(offset)));
    batch.push_back({offset, length});
    batch_bytes += length;
    offset += length;
    if (batch_bytes >= BATCH_BYTES) {
      KELP_TRY(store_batch(content, batch, map));
      batch.clear();
      batch_bytes = 0;
    }
  }
  return store_batch(content, batch, map);
}

Result<void> ChunkStore::store_batch(Bytes buffer, std::span<const Piece> pieces, MapBuilder& map) {
  const std::size_t n = pieces.size();
  const auto bytes_of = [&](std::size_t i) { return buffer.subspan(pieces[i].offset, pieces[i].length); };

  // Zero pieces are recognised before hashing and never get an id.
  std::vector<std::uint8_t> zero(n);
  std::vector<Digest> ids(n);
  const auto classify = [&](std::size_t i) {
    zero[i] = all_zero(bytes_of(i));
    if (!zero[i]) ids[i] = blake3(bytes_of(i));
  };
  std::size_t total = 0;
  for (const Piece& piece : pieces) total += piece.length;
  if (total >= PARALLEL_HASH_BYTES) {
    parallel_for(n, classify);
  } else {
    for (std::size_t i = 0; i < n; ++i) classify(i);
  }

  // Roles in piece order: a piece is stored already, repeats a new piece earlier in
  // this batch, or is new.
  enum class Role : std::uint8_t { Zero, Stored, Repeat, New };
  std::vector<Role> roles(n);
  std::vector<std::uint32_t> number(n);  // Stored: chunk number; Repeat: first piece
  std::unordered_map<Digest, std::uint32_t, DigestHash> first_new;
  for (std::size_t i = 0; i < n; ++i) {
    if (zero[i]) {
      roles[i] = Role::Zero;
    } else if (const auto stored = dedup_.find(ids[i])) {
      roles[i] = Role::Stored;
      number[i] = *stored;
    } else if (const auto [it, inserted] = first_new.try_emplace(ids[i], static_cast<std::uint32_t>(i)); !inserted) {
      roles[i] = Role::Repeat;
      number[i] = it->second;
    } else {
      roles[i] = Role::New;
    }
  }

  // New pieces are stored with their plain bytes. Delta coding against similar
  // stored chunks and the BCJ filter for code choose other payloads for them here,
  // group by group of new pieces, before the storing walk.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t length = pieces[i].length;
    switch (roles[i]) {
      case Role::Zero:
        stats_.zero_bytes += length;
        map.add_zero(length);
        break;
      case Role::Stored:
        stats_.duplicate_bytes += length;
        map.add_chunk(number[i]);
        break;
      case Role::Repeat:
        stats_.duplicate_bytes += length;
        map.add_chunk(number[number[i]]);
        break;
      case Role::New:
        number[i] = KELP_TRY(store_chunk(bytes_of(i), length, ids[i]));
        map.add_chunk(number[i]);
        break;
    }
  }
  return {};
}

Result<void> ChunkStore::store_tail(Bytes buffer, Piece piece, MapBuilder& map) {
  // The last partial block is stored as the whole zero-padded block it occupies in
  // a file system, so it dedups against the same block inside disk images.
  std::array<std::uint8_t, FIXED_BLOCK> block{};
  std::memcpy(block.data(), buffer.data() + piece.offset, piece.length);
  const CreateStats before = stats_;
  MapBuilder block_map;
  const Piece whole{0, FIXED_BLOCK};
  KELP_TRY(store_batch(block, {&whole, 1}, block_map));

  const std::uint32_t padding = FIXED_BLOCK - piece.length;
  if (stats_.zero_bytes != before.zero_bytes) {
    stats_.zero_bytes -= padding;
    map.add_zero(piece.length);
    return {};
  }
  if (stats_.duplicate_bytes != before.duplicate_bytes) {
    stats_.duplicate_bytes -= padding;
  } else {
    stats_.unique_bytes -= padding;
  }
  map.add_tail(std::get<Span>(block_map.map().front()).first, piece.length);
  return {};
}

Result<std::uint32_t> ChunkStore::store_chunk(Bytes payload, std::uint32_t plain_len, const Digest& id) {
  if (!open_pack_.empty() && open_pack_.size() + payload.size() > settings_.pack_bytes) KELP_TRY(seal_pack());
  if (ids_.size() >= MAX_CHUNKS) return fail("chunk id overflow");
  const auto chunk = static_cast<std::uint32_t>(ids_.size());
  if (pack_chunk_counts_.size() == open_pack_number_) pack_chunk_counts_.push_back(0);
  ++pack_chunk_counts_.back();
  chunk_sizes_.push_back(static_cast<std::uint32_t>(payload.size()));
  ids_.push_back(id);
  dedup_.insert(chunk);
  append_bytes(open_pack_, payload);
  stats_.unique_bytes += plain_len;
  return chunk;
}

Result<void> ChunkStore::seal_pack() {
  if (open_pack_.empty()) return {};
  // Choosing an earlier, similar pack to compress this one against belongs here,
  // before the job is submitted; today every pack is compressed on its own.
  std::shared_ptr<const ByteVector> content = std::make_shared<ByteVector>(std::move(open_pack_));
  open_pack_ = packer_.spare_buffer();
  open_pack_.reserve(settings_.pack_bytes);
  KELP_TRY(packer_.submit(open_pack_number_, std::move(content)));
  ++open_pack_number_;
  return {};
}

Digest ChunkStore::map_digest(const FileMap& map) const {
  return kelp::map_digest(map, [&](std::uint32_t chunk) -> const Digest& { return ids_[chunk]; });
}

DiskIndex ChunkStore::chunk_index() const {
  DiskIndex index;
  index.pack_chunk_counts = pack_chunk_counts_;
  index.chunk_sizes = chunk_sizes_;
  return index;
}

}  // namespace kelp
