#include "delta/base_selection.hpp"

#include <algorithm>

#include "support/pool.hpp"

namespace kelp::delta {
namespace {

// Below this many chunks per group, updating the maps one after the other is
// cheaper than starting tasks.
constexpr std::size_t PARALLEL_INSERT_CHUNKS = 256;

constexpr std::uint8_t BEFORE = 1;
constexpr std::uint8_t AFTER = 2;

FoundBy tier_of(std::size_t map) {
  if (map < 3) return FoundBy::Tier1;
  return map < 7 ? FoundBy::Tier2 : FoundBy::Tier3;
}

bool contains(const Candidates& candidates, std::uint32_t chunk) {
  return std::ranges::any_of(candidates.items(), [&](const DeltaCandidate& c) { return c.chunk == chunk; });
}

bool same_source(const ChunkSource& a, const ChunkSource& b) { return a.exists() && a.origin == b.origin; }

// The plain contents of a base's dictionary, in dictionary order.
struct Dictionary {
  std::array<std::uint32_t, 3> chunks{};
  std::array<Bytes, 3> contents{};
  std::size_t size = 0;
};

std::optional<Dictionary> read_dictionary(const StoredChunks& chunks, std::uint32_t base, std::uint8_t mask) {
  Dictionary dictionary;
  const auto add = [&](std::uint32_t n) {
    const auto content = chunks.plain_content(n);
    if (!content) return false;
    dictionary.chunks[dictionary.size] = n;
    dictionary.contents[dictionary.size++] = *content;
    return true;
  };
  if ((mask & BEFORE) && !add(base - 1)) return std::nullopt;
  if ((mask & AFTER) && !add(base + 1)) return std::nullopt;
  if (!add(base)) return std::nullopt;
  return dictionary;
}

// The dictionary as one private copy, the members back to back: the sources are
// files that another program may rewrite at any moment, so the trial compresses
// against bytes that cannot change under it.
Bytes copy_dictionary(const Dictionary& dictionary, ByteVector& copy) {
  copy.clear();
  for (std::size_t i = 0; i < dictionary.size; ++i) append_bytes(copy, dictionary.contents[i]);
  return copy;
}

// Whether the copied dictionary holds what its chunks were stored with: a source
// rewritten since they were stored would give a delta that no reader can undo.
bool copy_as_stored(const StoredChunks& chunks, const Dictionary& dictionary, Bytes copy) {
  for (std::size_t i = 0; i < dictionary.size; ++i) {
    const std::size_t length = dictionary.contents[i].size();
    if (blake3(copy.first(length)) != chunks.id(dictionary.chunks[i])) return false;
    copy = copy.subspan(length);
  }
  return true;
}

}  // namespace

SuperFeatures StoredChunks::features(std::uint32_t n) const {
  const auto content = plain_content(n);
  return content ? compute_super_features(*content) : SuperFeatures{};
}

FeatureIndex::FeatureIndex(const StoredChunks& chunks, bool basic, std::uint64_t memory) : chunks_(chunks) {
  const std::size_t count = basic ? 3 : SUPER_FEATURE_COUNT;
  const std::uint64_t slots = memory / count / Map::SLOT_BYTES;
  maps_.assign(count, Map(static_cast<std::size_t>(std::min<std::uint64_t>(slots, SIZE_MAX))));
}

bool FeatureIndex::bounded() const {
  return released_bounded_ || std::ranges::any_of(maps_, [](const Map& map) { return map.replaced() != 0; });
}

void FeatureIndex::reserve(std::size_t chunks) {
  parallel_for(maps_.size(), [&](std::size_t k) { maps_[k].reserve(chunks); });
}

void FeatureIndex::release() {
  released_bounded_ = bounded();
  maps_ = {};
}

namespace {

// The features of the chunks a fingerprint match names, computed once per chunk
// for a run of checks (most matches name the same chunk in several maps).
class FeatureCheck {
 public:
  explicit FeatureCheck(const StoredChunks& chunks) : chunks_(chunks) {}
  // Whether super-feature `k` of chunk `n` is `value`.
  bool holds(std::uint32_t n, std::size_t k, std::uint64_t value) {
    if (n != last_) {
      features_ = chunks_.features(n);
      last_ = n;
    }
    return features_.valid && features_.sf[k] == value;
  }

 private:
  const StoredChunks& chunks_;
  std::uint32_t last_ = 0xFFFFFFFF;
  SuperFeatures features_;
};

}  // namespace

void FeatureIndex::prefetch(const SuperFeatures& features) const {
  if (!features.valid) return;
  for (std::size_t k = 0; k < maps_.size(); ++k) maps_[k].prefetch(fingerprint(features.sf[k]));
}

void FeatureIndex::find(const SuperFeatures& features, Candidates& out) const {
  if (!features.valid) return;
  std::array<std::uint32_t, SUPER_FEATURE_COUNT> prints{};
  for (std::size_t k = 0; k < maps_.size(); ++k) {
    prints[k] = fingerprint(features.sf[k]);
    maps_[k].prefetch(prints[k]);
  }
  FeatureCheck check(chunks_);
  for (std::size_t k = 0; k < maps_.size() && out.size < 2; ++k) {
    if (maps_[k].empty()) continue;
    const auto chunk =
        maps_[k].find(prints[k], [&](std::uint32_t n) { return check.holds(n, k, features.sf[k]); });
    if (!chunk || (out.size == 1 && out.list[0].chunk == *chunk)) continue;
    out.list[out.size++] = {*chunk, tier_of(k)};
  }
}

void FeatureIndex::insert(std::span<const std::pair<std::uint32_t, SuperFeatures>> chunks) {
  const auto fill = [&](std::size_t k) {
    FeatureCheck check(chunks_);
    // Each insert misses the cache; starting the loads a few chunks ahead overlaps them.
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i + AHEAD < chunks.size()) maps_[k].prefetch(fingerprint(chunks[i + AHEAD].second.sf[k]));
      const std::uint64_t value = chunks[i].second.sf[k];
      maps_[k].insert(fingerprint(value), chunks[i].first, [&](std::uint32_t n) { return check.holds(n, k, value); });
    }
  };
  if (chunks.size() >= PARALLEL_INSERT_CHUNKS) {
    parallel_for(maps_.size(), fill);
  } else {
    for (std::size_t k = 0; k < maps_.size(); ++k) fill(k);
  }
}

void PieceIndex::insert(std::span<const std::uint64_t> hashes, std::uint32_t chunk) {
  for (const std::uint64_t hash : hashes) map_.insert(hash, chunk);
}

std::optional<std::uint32_t> PieceIndex::best_match(std::span<const std::uint64_t> hashes) const {
  std::vector<std::uint32_t> found;
  for (const std::uint64_t hash : hashes) {
    if (const auto chunk = map_.find(hash)) found.push_back(*chunk);
  }
  // A chunk has few pieces (about one per 2 KiB), so counting by rescanning is cheap.
  std::optional<std::uint32_t> best;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto count = static_cast<std::size_t>(std::count(found.begin(), found.end(), found[i]));
    if (count > best_count) {
      best = found[i];
      best_count = count;
    }
  }
  return best;
}

Candidates find_candidates(const FeatureIndex& features_index, const PieceIndex& piece_index,
                           const SuperFeatures& features, std::span<const std::uint64_t> piece_hashes) {
  Candidates candidates;
  features_index.find(features, candidates);
  if (!piece_hashes.empty() && !piece_index.empty()) {
    if (const auto chunk = piece_index.best_match(piece_hashes); chunk && !contains(candidates, *chunk)) {
      candidates.list[candidates.size++] = {*chunk, FoundBy::Pieces};
    }
  }
  return candidates;
}

std::uint8_t neighbour_mask(const StoredChunks& chunks, std::uint32_t base) {
  const StoredChunk e = chunks.chunk(base);
  std::uint64_t total = e.plain_len;
  std::uint8_t mask = 0;
  if (base >= 1) {
    const StoredChunk before = chunks.chunk(base - 1);
    if (!before.delta && same_source(before.source, e.source) &&
        before.source.offset + before.plain_len == e.source.offset && total + before.plain_len <= NEIGHBOURHOOD_LIMIT) {
      mask |= BEFORE;
      total += before.plain_len;
    }
  }
  if (base + 1 < chunks.count()) {
    const StoredChunk after = chunks.chunk(base + 1);
    if (!after.delta && same_source(after.source, e.source) && after.source.offset == e.source.offset + e.plain_len &&
        total + after.plain_len <= NEIGHBOURHOOD_LIMIT) {
      mask |= AFTER;
    }
  }
  return mask;
}

std::optional<DeltaChoice> choose_base(const StoredChunks& chunks, Bytes plain, const Candidates& candidates,
                                       std::uint32_t open_pack, const BaseSelectionSettings& settings) {
  thread_local ByteVector copy;
  for (const DeltaCandidate& candidate : candidates.items()) {
    // The cold tier re-encodes deltas tightly; a base in the pack being filled
    // would share that pack's compression with its delta anyway.
    if (settings.trial.tight_level > 0 && chunks.chunk(candidate.chunk).pack == open_pack) continue;
    const std::uint8_t mask = settings.basic ? 0 : neighbour_mask(chunks, candidate.chunk);
    const auto dictionary = read_dictionary(chunks, candidate.chunk, mask);
    if (!dictionary) continue;
    const Bytes dictionary_bytes = copy_dictionary(*dictionary, copy);
    auto frame = try_delta(dictionary_bytes, plain, settings.trial);
    if (!frame || !copy_as_stored(chunks, *dictionary, dictionary_bytes)) continue;
    return DeltaChoice{.found_by = candidate.found_by, .base = candidate.chunk, .mask = mask, .frame = std::move(*frame)};
  }
  return std::nullopt;
}

}  // namespace kelp::delta
