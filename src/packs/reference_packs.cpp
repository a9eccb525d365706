/*
 * Chooses which earlier pack a new pack is compressed against and where that pack's content comes
 * from. `seal` is called with a pack's feature values, lets them vote among the registered packs,
 * and registers the pack itself only if it got no reference. `RefPackCache` holds reference
 * contents in order of use within a byte budget, and what it evicts is handed back to the caller.
 */
#include "packs/reference_packs.hpp"

#include <algorithm>

namespace kelp::packs {

// `distinct` must hold no duplicates, or one value would vote several times.
std::optional<std::uint32_t> choose_reference(std::span<const std::uint64_t> distinct, const U64Map& registered) {
  std::vector<std::uint32_t> votes;  // one per value that names a pack
  for (const std::uint64_t value : distinct) {
    if (const auto pack = registered.find(value)) votes.push_back(*pack);
  }
  if (votes.empty()) return std::nullopt;
  // Sorting puts equal pack numbers in runs, so one pass counts them: 3, 3, 5, 7, 7 gives two
  // votes to 3 and to 7, and 7 wins.
  std::ranges::sort(votes);
  std::uint32_t best = 0;
  std::size_t best_votes = 0;
  for (std::size_t at = 0; at < votes.size();) {
    std::size_t end = at;
    while (end < votes.size() && votes[end] == votes[at]) ++end;
    // Ascending pack numbers: a later pack with as many votes wins the tie.
    if (end - at >= best_votes) {
      best = votes[at];
      best_votes = end - at;
    }
    at = end;
  }
  // The share is taken of all values, including those that name no pack.
  if (best_votes * 1000 < distinct.size() * REF_VOTE_PER_MILLE) return std::nullopt;
  return best;
}

std::vector<SharedBytes> RefPackCache::insert(std::uint32_t pack, SharedBytes content, std::uint32_t written) {
  std::vector<SharedBytes> evicted;
  if (std::ranges::any_of(entries_, [&](const auto& entry) { return entry.first == pack; })) return evicted;
  bytes_ += content->size();
  entries_.emplace_back(pack, std::move(content));
  // Only packs numbered below `written` may go, since they can be read back. With a budget of 100
  // and packs 4 and 9 of 60 bytes each, `written` 5 evicts pack 4; `written` 4 evicts neither, and
  // the cache stays over budget.
  while (bytes_ > budget_ && entries_.size() >= 2) {
    const auto oldest_written =
        std::ranges::find_if(entries_, [&](const auto& entry) { return entry.first < written; });
    if (oldest_written == entries_.end()) break;
    bytes_ -= oldest_written->second->size();
    evicted.push_back(std::move(oldest_written->second));
    entries_.erase(oldest_written);
  }
  return evicted;
}

SharedBytes RefPackCache::find_and_touch(std::uint32_t pack) {
  const auto found = std::ranges::find_if(entries_, [&](const auto& entry) { return entry.first == pack; });
  if (found == entries_.end()) return nullptr;
  // Moves the entry to the back without copying it; eviction searches from the front, so recently
  // used references last longer.
  entries_.splice(entries_.end(), entries_, found);
  return entries_.back().second;
}

std::vector<std::uint32_t> RefPackCache::packs() const {
  std::vector<std::uint32_t> packs;
  for (const auto& entry : entries_) packs.push_back(entry.first);
  return packs;
}

void ReferencePacks::offer_earlier(std::uint32_t pack, std::span<const std::uint64_t> values) {
  for (const std::uint64_t value : values) registered_.insert(value, pack);
}

ReferencePacks::Choice ReferencePacks::seal(std::uint32_t pack, std::vector<std::uint64_t> features,
                                            const SharedBytes& content, WrittenPacks written) {
  std::ranges::sort(features);
  features.erase(std::ranges::unique(features).begin(), features.end());
  // Chosen before the pack's own values are registered, so it cannot vote for itself.
  const std::optional<std::uint32_t> reference = choose_reference(features, registered_);
  // Only packs without a reference can become one.
  if (!reference) {
    for (const std::uint64_t value : features) registered_.insert(value, pack);
  }
  Choice choice;
  const auto keep_evicted = [&](std::vector<SharedBytes> evicted) {
    for (SharedBytes& gone : evicted) choice.evicted.push_back(std::move(gone));
  };
  // Contents read back enter the cache before the lookup below, which may then find its reference
  // in memory.
  for (auto& [read_pack, read_content] : written.read_back) {
    keep_evicted(cache_.insert(read_pack, std::move(read_content), written.count));
  }
  if (!reference) {
    keep_evicted(cache_.insert(pack, content, written.count));
    return choice;
  }
  choice.reference_pack = *reference;
  if (SharedBytes cached = cache_.find_and_touch(*reference)) {
    choice.source = RefInMemory{std::move(cached)};
  } else if (*reference < written.count) {
    choice.source = RefReread{written.entry(*reference)};
  }
  return choice;
}

}  // namespace kelp::packs
