// Reference packs: a pack that resembles an earlier pack of the same archive (a
// disk image a little changed since its previous version) is compressed with the
// earlier pack's content as a raw-content prefix, so matches reach back into it.
//
// The reference is chosen when the pack is sealed, on the main thread, by a vote
// of the tier-1 super-features of the pack's chunks: each value names the most
// recent pack sealed without a reference that held it. Recent packs' contents wait
// in a cache of 128 MiB; a reference that has left it is read back from the
// archive. References are never chained: a pack compressed against a reference
// never serves as one.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "packs/pack_job.hpp"
#include "support/u64_map.hpp"

namespace kelp::packs {

inline constexpr std::uint64_t REF_CACHE_BUDGET = 128u << 20;
// A candidate must hold at least this share, in thousandths, of the pack's
// distinct feature values.
inline constexpr std::uint64_t REF_VOTE_PER_MILLE = 5;

// The pack that most of `distinct` (ascending, distinct feature values) map to in
// `registered`, the higher pack number among equal votes, when its votes reach
// REF_VOTE_PER_MILLE of the values; otherwise nothing.
[[nodiscard]] std::optional<std::uint32_t> choose_reference(std::span<const std::uint64_t> distinct,
                                                            const U64Map& registered);

// Recent packs' contents, oldest first, within a byte budget. Only packs already
// written to the archive are evicted: the others could not be read back.
class RefPackCache {
 public:
  explicit RefPackCache(std::uint64_t budget = REF_CACHE_BUDGET) : budget_(budget) {}

  // Adds pack `pack`'s content at the newest end, unless the cache holds the pack
  // already; then, while over budget with two or more entries, evicts the oldest
  // entry of a pack below `written` (the number of packs written so far). Returns
  // the evicted contents.
  std::vector<SharedBytes> insert(std::uint32_t pack, SharedBytes content, std::uint32_t written);

  // The content of `pack`, moved to the newest end, or null.
  [[nodiscard]] SharedBytes find_and_touch(std::uint32_t pack);

  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // The cached packs, oldest first.
  [[nodiscard]] std::vector<std::uint32_t> packs() const;

 private:
  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
  std::list<std::pair<std::uint32_t, SharedBytes>> entries_;
};

// What the packer has written when a pack is sealed.
struct WrittenPacks {
  std::uint32_t count = 0;  // packs 0 .. count - 1 are in the archive
  // Reference contents that jobs read back from the archive, for the cache.
  std::vector<std::pair<std::uint32_t, SharedBytes>> read_back;
  // The table entry of written pack `r`.
  std::function<archive::PackEntry(std::uint32_t r)> entry;
};

// The main thread's side of reference packs for one create run.
class ReferencePacks {
 public:
  // `vote_memory` bounds the vote map: once it is full there, the values of new
  // packs take the place of stale ones (see `U64Map::insert`).
  explicit ReferencePacks(std::uint64_t cache_budget = REF_CACHE_BUDGET,
                          std::uint64_t vote_memory = std::numeric_limits<std::uint64_t>::max())
      : registered_(static_cast<std::size_t>(vote_memory / U64Map::SLOT_BYTES)), cache_(cache_budget) {}

  struct Choice {
    RefSource source;
    std::uint32_t reference_pack = 0;  // meaningful unless `source` is RefNone
    std::vector<SharedBytes> evicted;  // contents the cache let go
  };

  // The reference steps of sealing pack `pack` with `content` and the tier-1
  // feature values of its chunks: the vote; registering the pack's values when it
  // gets no reference; the contents read back so far into the cache; then the
  // source of the chosen reference: the cache, the archive when it is written
  // there, or none at all (a plain, untried job). A pack without reference enters
  // the cache.
  [[nodiscard]] Choice seal(std::uint32_t pack, std::vector<std::uint64_t> features, const SharedBytes& content,
                            WrittenPacks written);

  // Offers pack `pack` of the archive a run continues, one sealed without a
  // reference, as a reference for the packs this run seals: registers `values`,
  // tier-1 feature values of chunks it holds, as seal does for a pack of this run.
  // Called before this run seals any pack; the pack is read back when chosen.
  void offer_earlier(std::uint32_t pack, std::span<const std::uint64_t> values);

  // Makes room in the vote map for `values` more values at once (within its
  // bound), for a caller that knows a large content is coming.
  void expect(std::size_t values) { registered_.reserve(registered_.size() + values); }

  // Whether the vote map has reached its bound and let values go.
  [[nodiscard]] bool votes_bounded() const { return registered_.replaced() != 0; }

 private:
  U64Map registered_;  // feature value to the last pack sealed without reference holding it
  RefPackCache cache_;
};

}  // namespace kelp::packs
