// Choosing a delta base for a new chunk among the chunks stored before it in the
// same create run.
//
// Stored chunks whose plain content can still be read are indexed by their
// super-features (`FeatureIndex`) and, with --delta-max, their piece hashes
// (`PieceIndex`). A new chunk looks itself up (`find_candidates`: at most two
// candidates from super-features, then at most one from pieces) and the candidates
// are tried in turn as bases (`choose_base`); the dictionary of a base is its own
// content, preceded by the chunks stored right before and after it when they also
// lie right before and after it in the same source (`neighbour_mask`).
//
// The indexes change only between groups of new chunks, under the caller's
// control; during a group they are only read, so lookups and trials can run in
// parallel and the result never depends on scheduling.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "delta/delta_codec.hpp"
#include "delta/features.hpp"
#include "support/blake3.hpp"
#include "support/u64_map.hpp"

namespace kelp::delta {

// New chunks are matched against stored chunks in groups of at most this many;
// chunks of one group never serve as each other's bases.
inline constexpr std::size_t DELTA_BATCH = 1024;
// A dictionary with neighbours is never larger than this.
inline constexpr std::uint32_t NEIGHBOURHOOD_LIMIT = 262144;

// Where the plain content of a stored chunk can be read again during a create run:
// a registered input mapping (`origin` is its registration number) or the staging
// area, at `offset`.
struct ChunkSource {
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;
  static constexpr std::uint32_t STAGING = 0xFFFFFFFE;
  std::uint32_t origin = NONE;
  std::uint64_t offset = 0;
  [[nodiscard]] bool exists() const { return origin != NONE; }
};

// What base selection needs to know about a stored chunk.
struct StoredChunk {
  std::uint32_t pack = 0;
  std::uint32_t plain_len = 0;
  bool delta = false;  // stored as a delta (never a base or a neighbour)
  ChunkSource source;
};

// The chunks stored so far, as seen by base selection. Read concurrently during a
// group's trials, so implementations must allow concurrent reads.
class StoredChunks {
 public:
  virtual ~StoredChunks() = default;
  [[nodiscard]] virtual std::uint32_t count() const = 0;
  // Chunk `n` (< count()).
  [[nodiscard]] virtual StoredChunk chunk(std::uint32_t n) const = 0;
  // Chunk `n`'s plain content read through its source; nothing when it has no
  // source or the source no longer holds it.
  [[nodiscard]] virtual std::optional<Bytes> plain_content(std::uint32_t n) const = 0;
  // The BLAKE3 digest of chunk `n`'s plain content as it was stored.
  [[nodiscard]] virtual const Digest& id(std::uint32_t n) const = 0;
  // Chunk `n`'s super-features, computed again from its plain content (invalid when
  // that cannot be read).
  [[nodiscard]] virtual SuperFeatures features(std::uint32_t n) const;
};

// How a base was found: a super-feature of tier 1, 2 or 3, or the piece index.
enum class FoundBy : std::uint8_t { Tier1 = 0, Tier2 = 1, Tier3 = 2, Pieces = 3 };

struct DeltaCandidate {
  std::uint32_t chunk = 0;
  FoundBy found_by = FoundBy::Tier1;
  bool operator==(const DeltaCandidate&) const = default;
};

// At most three candidates, in the order they are tried.
struct Candidates {
  std::array<DeltaCandidate, 3> list{};
  std::size_t size = 0;
  [[nodiscard]] std::span<const DeltaCandidate> items() const { return {list.data(), size}; }
};

// The memory the feature maps of a create run may take by default.
inline constexpr std::uint64_t DEFAULT_DELTA_MEMORY = std::uint64_t{1} << 30;
// What a feature map entry and a whole-key entry (the vote map's) take.
inline constexpr std::uint64_t FEATURE_ENTRY_BYTES = CompactMap<std::uint32_t>::SLOT_BYTES;
inline constexpr std::uint64_t VOTE_ENTRY_BYTES = U64Map::SLOT_BYTES;

// Super-feature k + 1 to chunk number, one map per super-feature: 13 maps, or only
// the three of tier 1 in basic mode. A value maps to the chunk that inserted it last.
//
// A map keeps a 32-bit fingerprint of each value beside its chunk number, 8 bytes
// an entry; when a fingerprint matches, the chunk's features are computed again
// from its content to check that the whole value does, so the maps answer as
// maps of whole values would.
//
// The maps share a memory budget, an equal part each. A map that has reached its
// part keeps its size, and each new value then takes the place of a stale entry
// near its slot: the entries of recent chunks stay, older chunks thin out (see
// `CompactMap::insert`). Until that happens the index is exact.
class FeatureIndex {
 public:
  // An index of chunks among `chunks`, whose maps take at most about `memory`
  // bytes together.
  FeatureIndex(const StoredChunks& chunks, bool basic, std::uint64_t memory = DEFAULT_DELTA_MEMORY);

  // Whether any map has reached its part of the budget and let entries go.
  [[nodiscard]] bool bounded() const;

  // The fingerprint a map keeps of a feature value.
  [[nodiscard]] static std::uint32_t fingerprint(std::uint64_t value) {
    return static_cast<std::uint32_t>((value * 0x9e3779b97f4a7c15) >> 32);
  }

  // Starts loading the slots that `find(features)` will read first, so that a
  // caller with many chunks at hand overlaps their misses of the cache.
  void prefetch(const SuperFeatures& features) const;

  // Up to two candidates: maps probed in order, a chunk equal to the first
  // candidate skipped. Nothing for invalid features.
  void find(const SuperFeatures& features, Candidates& out) const;

  // Adds the chunks of one group in storage order (later ones overwrite earlier
  // ones), one map per task on the shared pool when there are many.
  void insert(std::span<const std::pair<std::uint32_t, SuperFeatures>> chunks);

  // Makes room for `chunks` chunks in all, within the budget, one map per task on
  // the shared pool: the new slots are faulted in and filled, and a large index
  // would otherwise keep one thread at it while the others wait for the first group.
  void reserve(std::size_t chunks);

  // Frees the maps once no chunk will be looked up or added any more; `bounded`
  // keeps its answer.
  void release();

 private:
  using Map = CompactMap<std::uint32_t>;
  const StoredChunks& chunks_;
  std::vector<Map> maps_;
  bool released_bounded_ = false;
};

// Piece hash to chunk number; a hash maps to the chunk that inserted it last.
class PieceIndex {
 public:
  // Adds `hashes` of chunk `chunk`.
  void insert(std::span<const std::uint64_t> hashes, std::uint32_t chunk);
  // The chunk that most of `hashes` point to (the first found among equally
  // frequent ones), or nothing.
  [[nodiscard]] std::optional<std::uint32_t> best_match(std::span<const std::uint64_t> hashes) const;
  [[nodiscard]] bool empty() const { return map_.empty(); }
  // Frees the map; the index is then empty.
  void release() { map_ = U64Map{}; }

 private:
  U64Map map_;
};

// The candidate bases of a chunk with `features` and `piece_hashes` (empty unless
// --delta-max): from `features` first, then the piece index's best match unless it
// is already a candidate.
[[nodiscard]] Candidates find_candidates(const FeatureIndex& features_index, const PieceIndex& piece_index,
                                         const SuperFeatures& features, std::span<const std::uint64_t> piece_hashes);

// Which neighbours join base `base`'s dictionary: bit 0 for chunk base - 1, bit 1
// for chunk base + 1, each when it is not a delta, comes from the same source right
// before (after) the base, and keeps the dictionary within NEIGHBOURHOOD_LIMIT.
[[nodiscard]] std::uint8_t neighbour_mask(const StoredChunks& chunks, std::uint32_t base);

struct DeltaChoice {
  FoundBy found_by = FoundBy::Tier1;
  std::uint32_t base = 0;
  std::uint8_t mask = 0;  // neighbour mask
  ByteVector frame;       // the delta's stored bytes
};

struct BaseSelectionSettings {
  DeltaTrialSettings trial;
  bool basic = false;  // tier-1 maps only and no neighbours
};

// Tries `candidates` in order as bases for `plain` and returns the first accepted
// delta, or nothing. A candidate is skipped when any dictionary chunk cannot be
// read, and, with a tight level (the cold tier), when it lies in pack `open_pack`,
// the pack being filled. An accepted delta is kept only if its dictionary chunks
// still hold the content they were stored with, so a source that changed since
// never yields an undecodable delta.
[[nodiscard]] std::optional<DeltaChoice> choose_base(const StoredChunks& chunks, Bytes plain,
                                                     const Candidates& candidates, std::uint32_t open_pack,
                                                     const BaseSelectionSettings& settings);

}  // namespace kelp::delta
