/*
 * Serves decoded packs through a `PackSource` and lends out one zstd decompression context,
 * created on first use and owned by the cache.
 */
#include "extract/pack_cache.hpp"

#include <algorithm>

namespace kelp::extract {

PackCache::PackCache(const archive::Archive& archive, std::size_t capacity)
    : packs_(archive, {.packs = std::max<std::size_t>(capacity, 1), .references = REFERENCE_QUEUE_LEN}) {}

Result<std::shared_ptr<const packs::PackContent>> PackCache::get(std::uint32_t p) { return packs_.get(p); }

Result<ZSTD_DCtx*> PackCache::delta_context() {
  // A failed creation leaves this null, so a later call tries again.
  if (!delta_context_) delta_context_.reset(ZSTD_createDCtx());
  if (!delta_context_) return fail("zstd context");
  return delta_context_.get();
}

}  // namespace kelp::extract
