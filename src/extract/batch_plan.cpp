/*
 * Works out which packs a selection has to decode and cuts the archive's packs into consecutive
 * batches under a byte budget. File maps mark chunks and their packs first, and reference packs
 * are added after the last map, since that pass looks only at packs already marked. The planner
 * then walks the packs in order and charges only needed ones, yet unneeded packs still fall inside
 * a batch, so the ranges leave no gaps. The remaining functions build lookup tables by pack and by
 * chunk number.
 */
#include "extract/batch_plan.hpp"

#include <algorithm>
#include <limits>

#include "support/saturating.hpp"

namespace kelp::extract {
namespace {

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t raw_len(const archive::Archive& archive, std::uint32_t p) { return archive.index.packs[p].raw_len; }

}  // namespace

std::uint64_t extract_budget(std::uint64_t cache_units) {
  const std::uint64_t units = std::max<std::uint64_t>(cache_units, 1);
  // Dividing first avoids the overflow that the multiplication could cause: from 2^41 units of
  // 2^23 bytes on, the result is the maximum instead.
  return units > MAX_U64 / CACHE_UNIT ? MAX_U64 : units * CACHE_UNIT;
}

NeededSet::NeededSet(const archive::Archive& archive)
    : archive_(&archive), packs_(archive.pack_count(), false), chunks_(archive.chunk_count(), false) {}

void NeededSet::mark_map(const archive::FileMap& map) {
  for (const archive::Segment& segment : map) {
    if (const auto* span = std::get_if<archive::Span>(&segment)) {
      for (std::uint64_t i = 0; i < span->count; ++i) mark_chunk(static_cast<std::uint32_t>(span->first + i));
    } else if (const auto* tail = std::get_if<archive::Tail>(&segment)) {
      mark_chunk(tail->chunk);
    }
  }
}

void NeededSet::mark_chunk(std::uint32_t c) {
  if (chunks_[c]) return;
  chunks_[c] = true;
  const archive::ChunkRef& chunk = archive_->chunks[c];
  packs_[chunk.pack] = true;
  if (!chunk.is_delta()) return;
  // Only the packs of dictionary chunks are marked, so chunk() stays false for a chunk needed
  // merely as a dictionary.
  for (const std::uint32_t d : chunk.dictionary()) packs_[archive_->chunks[d].pack] = true;
}

void NeededSet::mark_references() {
  // References are never chained, so one pass in any order is complete.
  for (std::uint32_t p = 0; p < archive_->pack_count(); ++p) {
    if (packs_[p] && archive_->references[p] != archive::NONE) packs_[archive_->references[p]] = true;
  }
}

std::vector<Batch> plan_batches(const archive::Archive& archive, std::uint64_t budget, const NeededSet* needed) {
  std::vector<Batch> batches;
  Batch current;
  std::uint64_t cost = 0;
  // References before the current batch whose decoding is already paid for in it.
  std::vector<std::uint32_t> counted;
  for (std::uint32_t j = 0; j < archive.pack_count(); ++j) {
    const bool is_needed = pack_needed(needed, j);
    const std::uint64_t own = is_needed ? raw_len(archive, j) : 0;
    const std::uint32_t r = is_needed ? archive.references[j] : archive::NONE;
    const bool outer_new = r != archive::NONE && r < current.first && std::ranges::find(counted, r) == counted.end();
    cost = saturating_add(cost, saturating_add(own, outer_new ? raw_len(archive, r) : 0));
    // An empty batch is never closed, so an oversized pack still gets a place. With a budget of
    // 100 and needed packs of 60, 30 and 50 without references, the cost reaches 140 at the third,
    // which closes [0, 2) and starts again at 50.
    if (current.end > current.first && cost > budget) {
      batches.push_back(current);
      current = {j, j + 1};
      // A reference inside the batch just closed now lies before the new one, so its length is
      // charged here even if outer_new was false.
      cost = saturating_add(own, r != archive::NONE ? raw_len(archive, r) : 0);
      counted.clear();
    } else {
      current.end = j + 1;
    }
    // Runs after the cut so that the reference is recorded against the batch that pack j really
    // joined.
    if (r != archive::NONE && r < current.first && std::ranges::find(counted, r) == counted.end()) counted.push_back(r);
  }
  batches.push_back(current);
  return batches;
}

std::vector<std::uint32_t> batch_table(const archive::Archive& archive, std::span<const Batch> batches) {
  std::vector<std::uint32_t> table(archive.pack_count());
  for (std::uint32_t b = 0; b < batches.size(); ++b) {
    std::fill(table.begin() + batches[b].first, table.begin() + batches[b].end, b);
  }
  return table;
}

std::vector<std::uint64_t> chunk_starts(const archive::Archive& archive) {
  std::vector<std::uint64_t> starts;
  starts.reserve(archive.chunks.size() + 1);
  std::uint64_t total = 0;
  starts.push_back(total);
  for (const archive::ChunkRef& chunk : archive.chunks) {
    total += chunk.plain_len;
    // Lengths 5 and 7 give 0, 5, 12, so chunk c spans starts[c] to starts[c + 1].
    starts.push_back(total);
  }
  return starts;
}

}  // namespace kelp::extract
