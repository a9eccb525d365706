/*
 * Serves decoded packs by number and decodes them on a miss. A pack being resolved asks for its
 * reference through a callback, which takes it from a side queue, refilters a cached pack or
 * decodes it anew. Shared ownership keeps evicted contents alive for callers still holding them.
 */
#include "extract/pack_cache.hpp"

#include <algorithm>
#include <optional>

namespace kelp::extract {

// At least one pack is kept: with a capacity of 0, insert would take the front of an empty queue.
PackCache::PackCache(const Archive& archive, std::size_t capacity)
    : archive_(archive), capacity_(std::max<std::size_t>(capacity, 1)) {}

Result<std::shared_ptr<const PackContent>> PackCache::get(std::uint32_t p) {
  if (p >= archive_.pack_count()) return fail("bad pack id");
  if (const auto found = packs_.find(p); found != packs_.end()) return found->second;
  // Declared outside the lambda so that the content behind the returned bytes stays alive while
  // resolve_pack uses them.
  SharedContent reference;
  const auto lookup = [&](std::uint32_t r) -> Result<Bytes> {
    reference = KELP_TRY(filtered_reference(r));
    return reference->bytes();
  };
  auto content = std::make_shared<const PackContent>(
      KELP_TRY(resolve_pack(archive_.stored_pack(p), pack_layout(archive_, p), lookup)));
  insert(p, content);
  return content;
}

Result<ZSTD_DCtx*> PackCache::delta_context() {
  if (!delta_context_) delta_context_.reset(ZSTD_createDCtx());
  if (!delta_context_) return fail("zstd context");
  return delta_context_.get();
}

Result<PackCache::SharedContent> PackCache::filtered_reference(std::uint32_t r) {
  const PackLayout layout = pack_layout(archive_, r);
  // Without filtered chunks the plain content is the filtered form.
  if (layout.filtered.empty()) return get(r);
  const auto queued = std::ranges::find(references_, r, &std::pair<std::uint32_t, SharedContent>::first);
  if (queued != references_.end()) return queued->second;
  SharedContent content;
  if (const auto found = packs_.find(r); found != packs_.end()) {
    content = std::make_shared<const PackContent>(refilter_pack(layout, found->second->bytes()));
  } else {
    content = std::make_shared<const PackContent>(KELP_TRY(decode_pack(archive_.stored_pack(r), layout, std::nullopt)));
  }
  if (references_.size() == REFERENCE_QUEUE_LEN) references_.pop_front();
  references_.emplace_back(r, content);
  return content;
}

void PackCache::insert(std::uint32_t p, SharedContent content) {
  // Expects `p` to be absent; a repeat would enter the eviction order twice.
  if (packs_.size() == capacity_) {
    packs_.erase(insertion_order_.front());
    insertion_order_.pop_front();
  }
  packs_.emplace(p, std::move(content));
  insertion_order_.push_back(p);
}

}  // namespace kelp::extract
