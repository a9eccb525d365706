#include "create/chunk_store.hpp"

#include <array>
#include <cstring>
#include <unordered_map>

#include "delta/features.hpp"
#include "packs/bcj.hpp"
#include "platform/interrupt.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"

namespace kelp {
namespace {

// Batches cap the per-piece bookkeeping while letting one file be stored in steps.
constexpr std::size_t BATCH_BYTES = 256u << 20;
// Below these amounts, task start-up costs more than the pool saves.
constexpr std::size_t PARALLEL_HASH_BYTES = 512u << 10;
constexpr std::size_t PARALLEL_ANALYSIS_BYTES = 256u << 10;

constexpr const char* CHANGED_WHILE_READING = "file changed while reading";

// Shorter chunks hold no whole branch instruction.
constexpr std::size_t BCJ_MIN_CHUNK = 5;

bool all_zero(Bytes bytes) {
  // Every byte equals its successor and the first is zero.
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

struct DigestHash {
  std::size_t operator()(const Digest& id) const { return load_le<std::uint64_t>(id.data()); }
};

// Runs `body(i)` for i in [0, n): on the shared pool when `parallel`, else here.
template <class Body>
void for_each_index(std::size_t n, bool parallel, const Body& body) {
  if (parallel) {
    parallel_for(n, body);
  } else {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
}

}  // namespace

// A new piece on its way into the pack, with what the analysis found for it.
struct ChunkStore::NewChunk {
  std::size_t piece = 0;  // index in the batch
  Bytes plain;            // in the content being stored
  const Digest* id = nullptr;
  // A private copy of `plain`, checked against the id unless `plain` lies in kelp's
  // own copy, for the stages that code the chunk: what they code is then exactly
  // what was hashed, whatever happens to the input meanwhile.
  Bytes verified;
  std::uint8_t* copy_area = nullptr;  // room for `verified`, in the group's buffer
  // The input no longer holds the bytes that gave the piece its id.
  bool changed = false;
  bool own_copy = false;  // `plain` lies in kelp's own copy of the content
  SuperFeatures features;
  std::vector<std::uint64_t> piece_hashes;  // with --delta-max
  std::optional<DeltaChoice> delta;
  ByteVector filtered;  // the BCJ-filtered form, when the chunk is code
  std::uint32_t filter_position = 0;
  bool code_like = false;    // looks like x86 code, in a content that may be filtered
  std::uint32_t number = 0;  // chunk number, once stored

  // Makes `verified`; false when the input has changed.
  bool verify() {
    if (verified.empty() && !changed) {
      std::memcpy(copy_area, plain.data(), plain.size());
      verified = {copy_area, plain.size()};
      changed = !own_copy && blake3(verified) != *id;
    }
    return !changed;
  }
};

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

ChunkStore::ChunkStore(const CreateSettings& settings, Packer& packer, CreateStats& stats)
    : settings_(settings),
      stats_(stats),
      cdc_(settings.cdc_min, settings.cdc_avg, settings.cdc_max),
      table_(sources_),
      pack_(settings, packer),
      feature_index_(table_, settings.delta_basic_on, settings.feature_memory) {}

Result<void> ChunkStore::adopt(EarlierChunks earlier) {
  std::vector<std::pair<std::uint32_t, SuperFeatures>> bases(earlier.bases.size());
  if (settings_.delta_on) {
    parallel_for(bases.size(), [&](std::size_t i) {
      bases[i] = {earlier.bases[i].chunk, compute_super_features(earlier.bases[i].plain)};
    });
  }
  auto base = earlier.bases.begin();
  std::size_t learnt = 0;
  for (std::uint32_t n = 0; n < earlier.records.size(); ++n) {
    ChunkRecord record = earlier.records[n];
    if (base != earlier.bases.end() && base->chunk == n) {
      const auto& features = bases[static_cast<std::size_t>(base - earlier.bases.begin())];
      // Only chunks whose content can be read again can serve as bases.
      const auto source = features.second.valid ? sources_.stage(base->plain) : std::nullopt;
      if (source) {
        record.source = *source;
        bases[learnt++] = features;
      }
      base->plain = {};
      ++base;
    }
    KELP_TRY(table_.add(earlier.ids[n], record));
  }
  for (const FilterEntry& filter : earlier.filters) table_.add_filter(filter);
  bases.resize(learnt);
  if (!bases.empty()) feature_index_.insert(bases);
  pack_.number_from(earlier.next_pack);
  return {};
}

Result<FileMap> ChunkStore::store_content(Bytes content, const ContentKind& kind) {
  MapBuilder map;
  KELP_TRY(kind.fixed ? store_fixed(content, kind, map) : store_cdc(content, kind, map));
  return std::move(map).take();
}

ChunkStore::Batch ChunkStore::batch_of(Bytes content, std::span<const Piece> pieces, const ContentKind& kind) const {
  return {.buffer = content,
          .pieces = pieces,
          .origin = kind.origin,
          .filter_code = kind.code && settings_.bcj_on,
          .own_copy = kind.own_copy};
}

Result<void> ChunkStore::store_fixed(Bytes content, const ContentKind& kind, MapBuilder& map) {
  std::vector<Piece> pieces;
  std::size_t batch_bytes = 0;
  std::size_t offset = 0;
  for (; content.size() - offset >= FIXED_BLOCK; offset += FIXED_BLOCK) {
    pieces.push_back({offset, FIXED_BLOCK, FIXED_BLOCK});
    batch_bytes += FIXED_BLOCK;
    if (batch_bytes >= BATCH_BYTES) {
      KELP_TRY(store_batch(batch_of(content, pieces, kind), map));
      pieces.clear();
      batch_bytes = 0;
    }
  }
  KELP_TRY(store_batch(batch_of(content, pieces, kind), map));
  if (offset < content.size()) {
    KELP_TRY(store_tail(content.subspan(offset), offset, batch_of(content, {}, kind).filter_code, map));
  }
  return {};
}

Result<void> ChunkStore::store_cdc(Bytes content, const ContentKind& kind, MapBuilder& map) {
  std::vector<Piece> pieces;
  std::size_t batch_bytes = 0;
  for (std::size_t offset = 0; offset < content.size();) {
    const auto length = static_cast<std::uint32_t>(cdc_.cut(content.subspan(offset)));
    pieces.push_back({offset, length, length});
    batch_bytes += length;
    offset += length;
    if (batch_bytes >= BATCH_BYTES) {
      KELP_TRY(store_batch(batch_of(content, pieces, kind), map));
      pieces.clear();
      batch_bytes = 0;
    }
  }
  return store_batch(batch_of(content, pieces, kind), map);
}

Result<void> ChunkStore::store_tail(Bytes block_prefix, std::uint64_t offset, bool filter_code, MapBuilder& map) {
  // The last partial block is stored as the whole zero-padded block it occupies in
  // a file system, so it dedups against the same block inside disk images; the
  // file takes only its prefix.
  std::array<std::uint8_t, FIXED_BLOCK> block{};
  std::memcpy(block.data(), block_prefix.data(), block_prefix.size());
  const Piece whole{0, FIXED_BLOCK, static_cast<std::uint32_t>(block_prefix.size())};
  return store_batch(
      {.buffer = block, .pieces = {&whole, 1}, .filter_code = filter_code, .offset = offset, .own_copy = true}, map);
}

Result<void> ChunkStore::store_batch(const Batch& batch, MapBuilder& map) {
  // A large file is stored in many batches; a run asked to stop does not finish it.
  KELP_TRY(platform::check_interrupt());
  std::vector<Digest> ids(batch.pieces.size());
  std::vector<PieceRole> roles = classify(batch, ids);
  std::vector<std::size_t> new_pieces;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (roles[i].role == Role::New) new_pieces.push_back(i);
  }
  // Pieces [from, to) stored: their content counts as done on the live line.
  const auto stored = [&](std::size_t from, std::size_t to) {
    std::uint64_t content = 0;
    for (std::size_t i = from; i < to; ++i) content += batch.pieces[i].used;
    progress::advance_within(content);
  };
  const std::size_t groups = (new_pieces.size() + DELTA_BATCH - 1) / DELTA_BATCH;
  const auto pieces_of = [&](std::size_t g) {
    return std::span(new_pieces).subspan(g * DELTA_BATCH, std::min(DELTA_BATCH, new_pieces.size() - g * DELTA_BATCH));
  };
  // Each group is matched as a whole, then stored along with the pieces that lie
  // between it and the next group, and only then learnt: a new piece finds its base
  // among chunks of earlier groups only. What a group needs from its input alone
  // (features, checked copies) is prepared on the pool while the group before it
  // is stored and learnt, so the store's serial steps never leave the pool idle.
  std::array<std::vector<NewChunk>, 2> in_flight;
  std::array<ByteVector, 2> copies;  // the checked copies of each group in flight
  return shared_pool().execute([&]() -> Result<void> {
    oneapi::tbb::task_group preparing;
    // On an early return the preparation still running is waited for, as it
    // writes into `in_flight`; an exception in it would only repeat the one that
    // ended the batch.
    const auto join = [](oneapi::tbb::task_group* group) {
      try {
        group->wait();
      } catch (...) {
      }
    };
    const std::unique_ptr<oneapi::tbb::task_group, decltype(join)> joined(&preparing, join);
    if (groups > 0) {
      in_flight[0] = new_group(batch, ids, pieces_of(0), copies[0]);
      prepare_group(batch, in_flight[0]);
    }
    std::size_t stored_up_to = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      preparing.wait();
      std::vector<NewChunk>& group = in_flight[g % 2];
      match_group(batch, group);
      if (g + 1 < groups) {
        std::vector<NewChunk>& next = in_flight[(g + 1) % 2];
        next = new_group(batch, ids, pieces_of(g + 1), copies[(g + 1) % 2]);
        preparing.run([&] { prepare_group(batch, next); });
      }
      const std::size_t store_to = g + 1 < groups ? pieces_of(g + 1).front() : roles.size();
      KELP_TRY(store_pieces(batch, stored_up_to, store_to, ids, roles, group, map));
      learn(group);
      stored(stored_up_to, store_to);
      stored_up_to = store_to;
    }
    KELP_TRY(store_pieces(batch, stored_up_to, roles.size(), ids, roles, {}, map));
    stored(stored_up_to, roles.size());
    return {};
  });
}

std::vector<ChunkStore::PieceRole> ChunkStore::classify(const Batch& batch, std::vector<Digest>& ids) const {
  const std::size_t n = batch.pieces.size();
  // Zero pieces are recognised before hashing and never get an id.
  std::vector<std::uint8_t> zero(n);
  std::size_t total = 0;
  for (const Piece& piece : batch.pieces) total += piece.length;
  // Pieces are hashed a few at a time, so that fixed-size ones share the vector lanes.
  constexpr std::size_t HASH_GROUP = 16;
  for_each_index((n + HASH_GROUP - 1) / HASH_GROUP, total >= PARALLEL_HASH_BYTES, [&](std::size_t group) {
    std::array<Bytes, HASH_GROUP> hashed;
    std::array<std::size_t, HASH_GROUP> hashed_pieces;
    std::size_t count = 0;
    for (std::size_t i = group * HASH_GROUP; i < std::min(n, (group + 1) * HASH_GROUP); ++i) {
      const Bytes bytes = batch.buffer.subspan(batch.pieces[i].offset, batch.pieces[i].length);
      zero[i] = all_zero(bytes);
      if (!zero[i]) {
        hashed[count] = bytes;
        hashed_pieces[count++] = i;
      }
    }
    std::array<Digest, HASH_GROUP> digests;
    blake3_each(std::span(hashed).first(count), digests);
    for (std::size_t k = 0; k < count; ++k) ids[hashed_pieces[k]] = digests[k];
  });

  // In piece order: a piece is stored already, repeats a new piece earlier in this
  // batch, or is new.
  std::vector<PieceRole> roles(n);
  std::unordered_map<Digest, std::uint32_t, DigestHash> first_new;
  for (std::size_t i = 0; i < n; ++i) {
    if (zero[i]) {
      roles[i].role = Role::Zero;
    } else if (const auto stored = table_.find(ids[i])) {
      roles[i] = {Role::Stored, *stored};
    } else if (const auto [it, inserted] = first_new.try_emplace(ids[i], static_cast<std::uint32_t>(i)); !inserted) {
      roles[i] = {Role::Repeat, it->second};
    }
  }
  return roles;
}

std::vector<ChunkStore::NewChunk> ChunkStore::new_group(const Batch& batch, std::span<const Digest> ids,
                                                        std::span<const std::size_t> new_pieces, ByteVector& copies) {
  // One buffer, reused from group to group, holds the checked copies: the pool's
  // threads then allocate nothing per chunk.
  std::size_t total = 0;
  for (const std::size_t i : new_pieces) total += batch.pieces[i].length;
  copies.resize(total);
  std::vector<NewChunk> group(new_pieces.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const Piece& piece = batch.pieces[new_pieces[i]];
    group[i].piece = new_pieces[i];
    group[i].plain = batch.buffer.subspan(piece.offset, piece.length);
    group[i].id = &ids[new_pieces[i]];
    group[i].own_copy = batch.own_copy;
    group[i].copy_area = copies.data() + at;
    at += piece.length;
  }
  return group;
}

bool ChunkStore::in_parallel(std::span<const NewChunk> group) {
  std::size_t total = 0;
  for (const NewChunk& chunk : group) total += chunk.plain.size();
  return total >= PARALLEL_ANALYSIS_BYTES;
}

void ChunkStore::prepare_group(const Batch& batch, std::span<NewChunk> group) const {
  const bool parallel = in_parallel(group);
  if (settings_.delta_max_on) hash_pieces(group, parallel);
  const bool features_on = settings_.delta_on || settings_.ref_packs_on;
  for_each_index(group.size(), parallel, [&](std::size_t i) {
    NewChunk& chunk = group[i];
    if (features_on) chunk.features = compute_super_features(chunk.plain);
    chunk.code_like = batch.filter_code && chunk.plain.size() >= BCJ_MIN_CHUNK && looks_like_x86(chunk.plain);
    // What is coded or stored must be what was hashed: every stage works on the
    // checked copy, made here rather than by hashing the bytes again in the pack.
    if (!chunk.own_copy) chunk.verify();
  });
}

void ChunkStore::match_group(const Batch& batch, std::span<NewChunk> group) const {
  const std::uint32_t open_pack = pack_.number();
  for_each_index(group.size(), in_parallel(group), [&](std::size_t i) {
    NewChunk& chunk = group[i];
    if (settings_.delta_on) try_delta_stage(chunk, open_pack);
    if (chunk.code_like && !chunk.delta) filter_stage(chunk, batch.offset + batch.pieces[chunk.piece].offset);
  });
}

void ChunkStore::hash_pieces(std::span<NewChunk> group, bool parallel) {
  // Piece hashes are cut over runs of chunks that lie back to back in the input, so
  // pieces cross chunk borders the way shifted content does.
  std::vector<std::size_t> run_starts;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const bool continues = i > 0 && i - run_starts.back() < PIECE_RUN_MAX_CHUNKS &&
                           group[i - 1].plain.data() + group[i - 1].plain.size() == group[i].plain.data();
    if (!continues) run_starts.push_back(i);
  }
  for_each_index(run_starts.size(), parallel, [&](std::size_t r) {
    const std::size_t begin = run_starts[r];
    const std::size_t end = r + 1 < run_starts.size() ? run_starts[r + 1] : group.size();
    std::vector<Bytes> run;
    for (std::size_t i = begin; i < end; ++i) run.push_back(group[i].plain);
    auto hashes = compute_piece_hashes(run);
    for (std::size_t i = begin; i < end; ++i) group[i].piece_hashes = std::move(hashes[i - begin]);
  });
}

void ChunkStore::try_delta_stage(NewChunk& chunk, std::uint32_t open_pack) const {
  const Candidates candidates = find_candidates(feature_index_, piece_index_, chunk.features, chunk.piece_hashes);
  if (candidates.size == 0 || !chunk.verify()) return;
  const BaseSelectionSettings selection{
      .trial = {.accept_percent = settings_.delta_accept_percent, .tight_level = settings_.delta_tight_level},
      .basic = settings_.delta_basic_on};
  chunk.delta = choose_base(table_, chunk.verified, candidates, open_pack, selection);
}

void ChunkStore::filter_stage(NewChunk& chunk, std::uint64_t file_offset) {
  if (!chunk.verify()) return;
  // Positions wrap at 4 GiB, as the filter's own arithmetic does.
  chunk.filter_position = static_cast<std::uint32_t>(file_offset);
  chunk.filtered.assign(chunk.verified.begin(), chunk.verified.end());
  bcj_x86(chunk.filtered, chunk.filter_position, BcjDirection::Encode);
}

Result<void> ChunkStore::store_pieces(const Batch& batch, std::size_t from, std::size_t to,
                                      std::span<const Digest> ids, std::vector<PieceRole>& roles,
                                      std::span<NewChunk> group, MapBuilder& map) {
  auto next_new = group.begin();
  for (std::size_t i = from; i < to; ++i) {
    const Piece& piece = batch.pieces[i];
    PieceRole& role = roles[i];
    switch (role.role) {
      case Role::Zero:
        stats_.zero_bytes += piece.used;
        map.add_zero(piece.used);
        continue;
      case Role::Stored:
        stats_.duplicate_bytes += piece.used;
        break;
      case Role::Repeat:
        stats_.duplicate_bytes += piece.used;
        role.number = roles[role.number].number;
        break;
      case Role::New:
        role.number = KELP_TRY(store_new(batch, piece, ids[i], *next_new++));
        break;
    }
    if (piece.used < piece.length) {
      map.add_tail(role.number, piece.used);
    } else {
      map.add_chunk(role.number);
    }
  }
  return {};
}

Result<std::uint32_t> ChunkStore::store_new(const Batch& batch, const Piece& piece, const Digest& id,
                                            NewChunk& chunk) {
  if (chunk.changed) return fail(CHANGED_WHILE_READING);
  ChunkRecord record{.plain_len = piece.length};
  // Unless the content is kelp's own copy, a plain payload is the checked copy.
  Bytes payload = !chunk.filtered.empty()  ? Bytes(chunk.filtered)
                  : chunk.verified.empty() ? chunk.plain
                                           : chunk.verified;
  if (const auto& delta = chunk.delta) {
    payload = delta->frame;
    record.base = delta->base;
    record.neighbours = delta->mask;
    stats_.delta_plain_bytes += piece.length;
    stats_.delta_stored_bytes += delta->frame.size();
    if (delta->found_by == FoundBy::Pieces) {
      ++stats_.piece_hits;
    } else {
      ++stats_.tier_hits[static_cast<std::size_t>(delta->found_by)];
    }
    if (delta->mask != 0) ++stats_.neighbourhood_hits;
  }
  KELP_TRY(pack_.make_room(payload.size()));
  const Bytes stored = pack_.append(payload, chunk.features);
  if (!chunk.delta) {
    // A mapped input is read twice, for the id and for the pack; what is stored
    // is the checked copy, or a file rewritten meanwhile would restore wrongly.
    record.source = source_for(batch, piece, chunk.filtered.empty() ? stored : chunk.verified);
  }
  record.pack = pack_.number();
  record.stored_len = static_cast<std::uint32_t>(payload.size());
  chunk.number = KELP_TRY(table_.add(id, record));
  if (!chunk.filtered.empty()) {
    table_.add_filter({.chunk = chunk.number, .position = chunk.filter_position});
    ++stats_.bcj_chunks;
  }
  stats_.unique_bytes += piece.used;
  return chunk.number;
}

ChunkSource ChunkStore::source_for(const Batch& batch, const Piece& piece, Bytes plain) {
  if (!settings_.delta_on) return {};
  if (batch.origin) return {.origin = *batch.origin, .offset = piece.offset};
  return sources_.stage(plain).value_or(ChunkSource{});
}

void ChunkStore::learn(std::span<const NewChunk> group) {
  if (!settings_.delta_on) return;
  std::vector<std::pair<std::uint32_t, SuperFeatures>> remembered;
  for (const NewChunk& chunk : group) {
    // Only chunks whose content can be read again can serve as bases.
    if (chunk.delta || !table_.chunk(chunk.number).source.exists()) continue;
    piece_index_.insert(chunk.piece_hashes, chunk.number);
    if (chunk.features.valid) remembered.emplace_back(chunk.number, chunk.features);
  }
  feature_index_.insert(remembered);
  stats_.delta_index_bounded = feature_index_.bounded() || pack_.votes_bounded();
}

}  // namespace kelp
