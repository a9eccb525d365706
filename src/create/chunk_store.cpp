#include "create/chunk_store.hpp"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "archive/archive.hpp"
#include "create/chunk_append.hpp"
#include "create/chunk_classify.hpp"
#include "create/chunk_cut.hpp"
#include "create/chunk_encode.hpp"
#include "create/chunk_sources.hpp"
#include "create/chunk_table.hpp"
#include "create/index_builder.hpp"
#include "create/open_pack.hpp"
#include "platform/interrupt.hpp"
#include "support/fastcdc.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"

namespace kelp::create {

void MapBuilder::add_zero(std::uint64_t len) {
  if (!map_.empty()) {
    if (auto* zero = std::get_if<archive::Zero>(&map_.back())) {
      zero->len += len;
      return;
    }
  }
  map_.emplace_back(archive::Zero{len});
}

void MapBuilder::add_chunk(std::uint32_t chunk) {
  if (!map_.empty()) {
    if (auto* span = std::get_if<archive::Span>(&map_.back());
        span && span->first + std::uint64_t{span->count} == chunk) {
      ++span->count;
      return;
    }
  }
  map_.emplace_back(archive::Span{chunk, 1});
}

void MapBuilder::add_tail(std::uint32_t chunk, std::uint32_t len) { map_.emplace_back(archive::Tail{chunk, len}); }

// The stages and what they share, and the runs of one batch through them.
struct ChunkStore::Stages {
  Stages(const CreateSettings& settings, Packer& packer, CreateStats& stats)
      : settings_(settings),
        stats_(stats),
        cdc_(settings.cdc_min, settings.cdc_avg, settings.cdc_max),
        table_(sources_),
        pack_(settings, packer),
        delta_(settings, table_),
        appender_(settings, pack_, table_, sources_, stats) {}

  struct Batch {
    Bytes buffer;
    std::span<const Piece> pieces;
    std::optional<std::uint32_t> origin;  // as in `ContentKind`
    bool filter_code = false;             // new chunks may be BCJ-filtered
    std::uint64_t offset = 0;             // position of `buffer` in its file
    bool own_copy = false;                // as in `ContentKind`
  };

  [[nodiscard]] Result<void> adopt(EarlierChunks earlier);
  [[nodiscard]] Result<archive::FileMap> store_content(Bytes content, const ContentKind& kind);
  [[nodiscard]] Batch batch_of(Bytes content, std::span<const Piece> pieces, const ContentKind& kind) const;
  [[nodiscard]] Result<void> store_tail(Bytes block_prefix, std::uint64_t offset, bool filter_code, MapBuilder& map);
  [[nodiscard]] Result<void> store_batch(const Batch& batch, MapBuilder& map);
  // Delta bases against the chunks stored so far, and the code filter.
  void match_group(const Batch& batch, std::span<NewChunk> group) const;
  [[nodiscard]] Result<void> store_pieces(const Batch& batch, std::size_t from, std::size_t to,
                                          std::vector<PieceRole>& roles, std::span<NewChunk> group, MapBuilder& map);
  void learn(std::span<const NewChunk> group);

  const CreateSettings& settings_;
  CreateStats& stats_;
  FastCdc cdc_;
  ChunkSources sources_;
  ChunkTable table_;
  OpenPack pack_;
  DeltaStage delta_;
  ChunkAppender appender_;
};

Result<void> ChunkStore::Stages::adopt(EarlierChunks earlier) {
  std::vector<std::pair<std::uint32_t, delta::SuperFeatures>> bases(earlier.bases.size());
  if (settings_.delta_on) {
    parallel_for(bases.size(), [&](std::size_t i) {
      bases[i] = {earlier.bases[i].chunk, delta::compute_super_features(earlier.bases[i].plain)};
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
        if (record.pack < earlier.references.size() && earlier.references[record.pack] == archive::NONE) {
          pack_.offer_earlier(record.pack, features.second);
        }
      }
      base->plain = {};
      ++base;
    }
    KELP_TRY(table_.add(earlier.ids[n], record));
  }
  for (const archive::FilterEntry& filter : earlier.filters) table_.add_filter(filter);
  bases.resize(learnt);
  delta_.learn_earlier(bases);
  pack_.number_from(earlier.next_pack);
  return {};
}

Result<archive::FileMap> ChunkStore::Stages::store_content(Bytes content, const ContentKind& kind) {
  if (settings_.delta_on) {
    pack_.expect(delta_.expect(content.size(), kind.fixed ? FIXED_BLOCK : settings_.cdc_avg));
  }
  MapBuilder map;
  const BatchSink store = [&](std::span<const Piece> pieces) {
    return store_batch(batch_of(content, pieces, kind), map);
  };
  if (kind.fixed) {
    const std::size_t tail = KELP_TRY(cut_fixed(content, FIXED_BLOCK, BATCH_BYTES, store));
    if (tail < content.size()) {
      KELP_TRY(store_tail(content.subspan(tail), tail, batch_of(content, {}, kind).filter_code, map));
    }
  } else {
    KELP_TRY(cut_cdc(content, cdc_, BATCH_BYTES, store));
  }
  return std::move(map).take();
}

ChunkStore::Stages::Batch ChunkStore::Stages::batch_of(Bytes content, std::span<const Piece> pieces,
                                                       const ContentKind& kind) const {
  return {.buffer = content,
          .pieces = pieces,
          .origin = kind.origin,
          .filter_code = kind.code && settings_.bcj_on,
          .own_copy = kind.own_copy};
}

Result<void> ChunkStore::Stages::store_tail(Bytes block_prefix, std::uint64_t offset, bool filter_code,
                                            MapBuilder& map) {
  // The last partial block is stored as the whole zero-padded block it occupies in
  // a file system, so it dedups against the same block inside disk images; the
  // file takes only its prefix.
  std::array<std::uint8_t, FIXED_BLOCK> block{};
  std::memcpy(block.data(), block_prefix.data(), block_prefix.size());
  const Piece whole{0, FIXED_BLOCK, static_cast<std::uint32_t>(block_prefix.size())};
  return store_batch(
      {.buffer = block, .pieces = {&whole, 1}, .filter_code = filter_code, .offset = offset, .own_copy = true}, map);
}

Result<void> ChunkStore::Stages::store_batch(const Batch& batch, MapBuilder& map) {
  // A large file is stored in many batches; a run asked to stop does not finish it.
  KELP_TRY(platform::check_interrupt());
  std::vector<Digest> ids(batch.pieces.size());
  std::vector<PieceRole> roles = classify_pieces(batch.buffer, batch.pieces, table_, ids);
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
  const std::size_t groups = (new_pieces.size() + delta::DELTA_BATCH - 1) / delta::DELTA_BATCH;
  const auto pieces_of = [&](std::size_t g) {
    return std::span(new_pieces)
        .subspan(g * delta::DELTA_BATCH, std::min(delta::DELTA_BATCH, new_pieces.size() - g * delta::DELTA_BATCH));
  };
  const auto group_of = [&](std::size_t g, ByteVector& copies) {
    return new_group(batch.buffer, batch.pieces, ids, pieces_of(g), batch.own_copy, copies);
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
      in_flight[0] = group_of(0, copies[0]);
      prepare_group(in_flight[0], settings_, batch.filter_code);
    }
    std::size_t stored_up_to = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      preparing.wait();
      std::vector<NewChunk>& group = in_flight[g % 2];
      match_group(batch, group);
      if (g + 1 < groups) {
        std::vector<NewChunk>& next = in_flight[(g + 1) % 2];
        next = group_of(g + 1, copies[(g + 1) % 2]);
        preparing.run([&] { prepare_group(next, settings_, batch.filter_code); });
      }
      const std::size_t store_to = g + 1 < groups ? pieces_of(g + 1).front() : roles.size();
      KELP_TRY(store_pieces(batch, stored_up_to, store_to, roles, group, map));
      learn(group);
      stored(stored_up_to, store_to);
      stored_up_to = store_to;
    }
    KELP_TRY(store_pieces(batch, stored_up_to, roles.size(), roles, {}, map));
    stored(stored_up_to, roles.size());
    return {};
  });
}

void ChunkStore::Stages::match_group(const Batch& batch, std::span<NewChunk> group) const {
  const std::uint32_t open_pack = pack_.number();
  constexpr std::size_t AHEAD = 4;
  for_each_index(group.size(), in_parallel(group), [&](std::size_t i) {
    if (settings_.delta_on && i + AHEAD < group.size()) delta_.prefetch(group[i + AHEAD]);
    NewChunk& chunk = group[i];
    if (settings_.delta_on) delta_.encode(chunk, open_pack);
    if (chunk.code_like && !chunk.delta) encode_filtered(chunk, batch.offset + batch.pieces[chunk.piece].offset);
  });
}

Result<void> ChunkStore::Stages::store_pieces(const Batch& batch, std::size_t from, std::size_t to,
                                              std::vector<PieceRole>& roles, std::span<NewChunk> group,
                                              MapBuilder& map) {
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
        role.number = KELP_TRY(appender_.store_chunk(*next_new++, piece, batch.origin));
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

void ChunkStore::Stages::learn(std::span<const NewChunk> group) {
  if (!settings_.delta_on) return;
  delta_.learn(group);
  stats_.delta_index_bounded = delta_.bounded() || pack_.votes_bounded();
}

ChunkStore::ChunkStore(const CreateSettings& settings, Packer& packer, CreateStats& stats)
    : stages_(std::make_unique<Stages>(settings, packer, stats)) {}

ChunkStore::~ChunkStore() = default;

ChunkSources& ChunkStore::sources() { return stages_->sources_; }

Result<archive::FileMap> ChunkStore::store_content(Bytes content, const ContentKind& kind) {
  return stages_->store_content(content, kind);
}

const Digest& ChunkStore::chunk_id(std::uint32_t n) const { return stages_->table_.id(n); }

std::uint32_t ChunkStore::chunk_count() const { return stages_->table_.count(); }

Result<void> ChunkStore::adopt(EarlierChunks earlier) { return stages_->adopt(std::move(earlier)); }

bool ChunkStore::is_stored(const Digest& id) const { return stages_->table_.find(id).has_value(); }

Digest ChunkStore::map_digest(const archive::FileMap& map) const { return stages_->table_.map_digest(map); }

Result<void> ChunkStore::finish_storing() {
  KELP_TRY(stages_->pack_.seal_last());
  stages_->delta_.release();
  return {};
}

void ChunkStore::add_chunks_to(IndexBuilder& index) const { stages_->table_.add_chunks_to(index); }

}  // namespace kelp::create
