/*
 * Turns an origin and offset back into chunk bytes, found in a kept mapping or a staged copy, as
 * views that must not outlive this object.
 */
#include "create/chunk_sources.hpp"

#include <algorithm>
#include <iterator>

namespace kelp::create {

// A run keeps up to 30,000 mappings; most of them lie back to back, and are
// released in a few calls.
ChunkSources::~ChunkSources() { MappedFile::release_all(mappings_); }

std::uint32_t ChunkSources::keep(MappedFile mapping) {
  mappings_.push_back(std::move(mapping));
  return static_cast<std::uint32_t>(mappings_.size() - 1);
}

std::optional<delta::ChunkSource> ChunkSources::stage(Bytes plain) {
  if (staged_ + plain.size() > STAGING_LIMIT) return std::nullopt;
  // Spare room too small for the chunk is left unused and uncounted: with 10 bytes free, a
  // 4096-byte chunk opens a new block that starts at the unchanged `staged_`, so offsets stay
  // contiguous.
  if (staging_.empty() || staging_.back().bytes.capacity() - staging_.back().bytes.size() < plain.size()) {
    StagingBlock& block = staging_.emplace_back(StagingBlock{.start = staged_});
    block.bytes.reserve(std::max(STAGING_BLOCK, plain.size()));
  }
  append_bytes(staging_.back().bytes, plain);
  const delta::ChunkSource source{.origin = delta::ChunkSource::STAGING, .offset = staged_};
  staged_ += plain.size();
  return source;
}

std::optional<Bytes> ChunkSources::read(const delta::ChunkSource& source, std::uint32_t length) const {
  Bytes area;
  std::uint64_t offset = source.offset;
  if (source.origin == delta::ChunkSource::STAGING) {
    // The last block starting at or before the offset.
    const auto after = std::ranges::upper_bound(staging_, offset, {}, &StagingBlock::start);
    if (after == staging_.begin()) return std::nullopt;
    const StagingBlock& block = *std::prev(after);
    area = block.bytes;
    offset -= block.start;
  } else if (source.origin < mappings_.size()) {
    area = mappings_[source.origin].bytes();
  } else {
    return std::nullopt;
  }
  // Subtracting avoids overflow in `offset + length`, and the first test keeps the subtraction
  // from wrapping: in a 100-byte area, offset 96 leaves 4 bytes, so a length of 8 yields nothing.
  if (offset > area.size() || area.size() - offset < length) return std::nullopt;
  return area.subspan(static_cast<std::size_t>(offset), length);
}

}  // namespace kelp::create
