// Planning the decoding work: the memory budget, which packs and chunks a
// selection needs, and the batches of packs decoded together.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/archive.hpp"

namespace kelp::extract {

// One unit of `--cache-packs`.
inline constexpr std::uint64_t CACHE_UNIT = std::uint64_t{8} << 20;
// The decode budget of `t`.
inline constexpr std::uint64_t TEST_BUDGET = std::uint64_t{512} << 20;
// What `t` may keep besides, of delta dictionary chunks carried to later batches.
inline constexpr std::uint64_t TEST_CARRY_BUDGET = std::uint64_t{128} << 20;

// The decode budget of `x`: `cache_units` × 8 MiB, 0 counting as 1, saturating.
[[nodiscard]] std::uint64_t extract_budget(std::uint64_t cache_units);

// The decoded delta chunks a batch of `x` may keep for its writers.
[[nodiscard]] inline std::uint64_t extract_keep_limit(std::uint64_t budget) { return budget / 2; }

// A range [first, end) of pack numbers decoded together.
struct Batch {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  [[nodiscard]] bool holds(std::uint32_t p) const { return p >= first && p < end; }
  bool operator==(const Batch&) const = default;
};

// The packs and chunks that selected members need. Everything is needed when no
// members are selected, which the engine expresses by having no `NeededSet`.
class NeededSet {
 public:
  explicit NeededSet(const archive::Archive& archive);

  // Marks the chunks of `map` (a map checked by `file_map_size`), their packs, and
  // for delta chunks the packs of their dictionary chunks.
  void mark_map(const archive::FileMap& map);
  // Marks the reference packs of marked packs. Call once, after the last map.
  void mark_references();

  [[nodiscard]] bool pack(std::uint32_t p) const { return packs_[p]; }
  [[nodiscard]] bool chunk(std::uint32_t c) const { return chunks_[c]; }

 private:
  void mark_chunk(std::uint32_t c);

  const archive::Archive* archive_;
  std::vector<bool> packs_;
  std::vector<bool> chunks_;
};

[[nodiscard]] inline bool pack_needed(const NeededSet* needed, std::uint32_t p) {
  return needed == nullptr || needed->pack(p);
}
[[nodiscard]] inline bool chunk_needed(const NeededSet* needed, std::uint32_t c) {
  return needed == nullptr || needed->chunk(c);
}

// Cuts the packs into batches whose needed decoded size stays within `budget`,
// counting a reference that lies before a batch once in that batch. A pack larger
// than the budget is a batch of its own; an archive without packs has the one
// empty batch [0, 0).
[[nodiscard]] std::vector<Batch> plan_batches(const archive::Archive& archive, std::uint64_t budget,
                                              const NeededSet* needed);

// For each pack, the number of the batch that holds it.
[[nodiscard]] std::vector<std::uint32_t> batch_table(const archive::Archive& archive, std::span<const Batch> batches);

// For each chunk number c, the plain length of chunks 0 .. c - 1; one more entry
// holds the total.
[[nodiscard]] std::vector<std::uint64_t> chunk_starts(const archive::Archive& archive);

}  // namespace kelp::extract
