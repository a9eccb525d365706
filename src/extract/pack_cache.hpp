// A small cache of decoded packs for chunks read outside the batch that decodes
// them: neighbour chunks of delta dictionaries, deltas decoded again while
// writing, and the chunks of transformed members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "archive/archive.hpp"
#include "extract/chunk_reader.hpp"
#include "packs/pack_codec.hpp"
#include "support/zstd.hpp"

namespace kelp::extract {

// Filtered reference contents kept beside the cache's packs.
inline constexpr std::size_t REFERENCE_QUEUE_LEN = 8;

// Holds up to `capacity` decoded, unfiltered packs and evicts the one inserted
// first; a hit does not change the order. Dependent packs need their reference in
// the form it had before unfiltering, which is kept in a second queue of up to
// REFERENCE_QUEUE_LEN contents. Not thread-safe: a shared cache is used under its
// owner's lock.
class PackCache final : public PackSource {
 public:
  PackCache(const Archive& archive, std::size_t capacity);

  [[nodiscard]] Result<std::shared_ptr<const PackContent>> get(std::uint32_t p) override;
  [[nodiscard]] Result<ZSTD_DCtx*> delta_context() override;

 private:
  using SharedContent = std::shared_ptr<const PackContent>;

  // Pack `r`'s content as its dependants were compressed against: filters applied.
  [[nodiscard]] Result<SharedContent> filtered_reference(std::uint32_t r);
  void insert(std::uint32_t p, SharedContent content);

  const Archive& archive_;
  std::size_t capacity_;
  std::unordered_map<std::uint32_t, SharedContent> packs_;
  std::deque<std::uint32_t> insertion_order_;
  std::deque<std::pair<std::uint32_t, SharedContent>> references_;
  DecompressionContext delta_context_;
};

}  // namespace kelp::extract
