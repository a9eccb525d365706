// A small cache of decoded packs for chunks read outside the batch that decodes
// them: neighbour chunks of delta dictionaries, deltas decoded again while
// writing, and the chunks of transformed members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/archive.hpp"
#include "extract/chunk_reader.hpp"
#include "packs/pack_source.hpp"
#include "support/zstd.hpp"

namespace kelp::extract {

// Filtered reference contents kept beside the cache's packs.
inline constexpr std::size_t REFERENCE_QUEUE_LEN = 8;

// Holds up to `capacity` decoded, unfiltered packs (at least one) and evicts the
// one inserted first; a hit does not change the order. Dependent packs need their
// reference in the form it had before unfiltering, of which up to
// REFERENCE_QUEUE_LEN are kept as well. Not thread-safe: a shared cache is used
// under its owner's lock.
class PackCache final : public PackReader {
 public:
  PackCache(const archive::Archive& archive, std::size_t capacity);

  [[nodiscard]] Result<std::shared_ptr<const packs::PackContent>> get(std::uint32_t p) override;
  [[nodiscard]] Result<ZSTD_DCtx*> delta_context() override;

 private:
  packs::PackSource packs_;
  DecompressionContext delta_context_;
};

}  // namespace kelp::extract
