/*
 * Fetches stored packs from a mapping or a descriptor, decodes them, and keeps decoded ones for
 * reuse. `read_pack` is the common path: fetch, look up the reference, decode, then unfilter if
 * the plain form is wanted. `PackSource::get` puts two first-in, first-out caches on top, one for
 * plain packs and one for filtered references, and calls itself through `filtered_reference` when
 * a reference has no filtered chunks. Shared pointers keep a content alive for its holders after a
 * cache has dropped it.
 */
#include "packs/pack_source.hpp"

#include <algorithm>
#include <optional>

#include "support/file.hpp"

namespace kelp::packs {

PackStore PackStore::mapped(Bytes file) { return {file, -1}; }

PackStore PackStore::file(int fd) { return {{}, fd}; }

Result<PackContent> PackStore::fetch(const archive::PackEntry& entry) const {
  if (fd_ < 0) return PackContent::borrowed(mapped_.subspan(static_cast<std::size_t>(entry.offset), entry.stored_len));
  ByteVector stored(entry.stored_len);
  KELP_TRY(read_exact_at(fd_, stored, entry.offset));
  return PackContent::owned(std::move(stored));
}

Result<PackContent> read_pack(const PackStore& store, const archive::PackLayout& layout, PackForm form,
                              const ReferenceLookup& reference) {
  PackContent stored = KELP_TRY(store.fetch(layout.entry));
  std::optional<Bytes> reference_content;
  // An empty lookup leaves the reference unset, and `decode_pack` then reports it as not supplied.
  if (layout.reference && reference) reference_content = KELP_TRY(reference(*layout.reference));
  // A raw pack is its stored bytes: keeping them as fetched keeps a buffer read
  // from a file alive, where a view would outlive it.
  PackContent content =
      layout.entry.raw ? std::move(stored) : KELP_TRY(decode_pack(stored.bytes(), layout, reference_content));
  if (form == PackForm::Plain) content = unfilter_pack(layout, std::move(content));
  return content;
}

// ---- PackSource ---------------------------------------------------------------------

PackSource::PackSource(const archive::Archive& archive, CachePolicy policy)
    : archive_(&archive), store_(PackStore::mapped(archive.bytes())), policy_(policy) {}

Result<PackContent> PackSource::read(std::uint32_t p, PackForm form, const ReferenceLookup& reference) const {
  // The layout is looked up only for a number known to be in range.
  if (p >= archive_->pack_count()) return fail("bad pack id");
  return read_pack(store_, archive::pack_layout(*archive_, p), form, reference);
}

PackContent PackSource::to_plain(std::uint32_t p, PackContent filtered) const {
  return unfilter_pack(archive::pack_layout(*archive_, p), std::move(filtered));
}

Result<std::shared_ptr<const PackContent>> PackSource::get(std::uint32_t p) {
  if (p >= archive_->pack_count()) return fail("bad pack id");
  if (const auto found = packs_.find(p); found != packs_.end()) return found->second;
  // Declared outside the lookup so that it holds the reference until decoding ends. With room for
  // one pack, or none, the caches alone could not be relied on to keep the viewed bytes alive.
  SharedContent reference;
  const ReferenceLookup lookup = [&](std::uint32_t r) -> Result<Bytes> {
    reference = KELP_TRY(filtered_reference(r));
    return reference->bytes();
  };
  auto content = std::make_shared<const PackContent>(KELP_TRY(read(p, PackForm::Plain, lookup)));
  // Kept after its reference, so with `packs` at 1 the dependent pack pushes out a reference that
  // `get` had just kept.
  keep_pack(p, content);
  return content;
}

PackSource::Kept PackSource::kept() const {
  // The order comes from the queue, as the map has none.
  Kept kept{.packs = {pack_order_.begin(), pack_order_.end()}};
  for (const auto& [r, content] : references_) kept.references.push_back(r);
  return kept;
}

Result<PackSource::SharedContent> PackSource::filtered_reference(std::uint32_t r) {
  const archive::PackLayout layout = pack_layout(*archive_, r);
  // Without filtered chunks the plain form is the filtered form.
  if (layout.filtered.empty()) return get(r);
  const auto queued = std::ranges::find(references_, r, &std::pair<std::uint32_t, SharedContent>::first);
  if (queued != references_.end()) return queued->second;
  SharedContent content;
  // Filtering a kept plain pack again saves fetching and decompressing it. The kept pack is
  // shared, so `refilter_pack` works on a copy.
  if (const auto found = packs_.find(r); found != packs_.end()) {
    content = std::make_shared<const PackContent>(refilter_pack(layout, found->second->bytes()));
  } else {
    // References are never dependent packs themselves: nothing to look up.
    content = std::make_shared<const PackContent>(KELP_TRY(read_pack(store_, layout, PackForm::Filtered)));
  }
  keep_reference(r, content);
  return content;
}

// `p` must not be kept already: the map would ignore it while the queue gained a second entry, and
// the two must list the same packs for eviction to work.
void PackSource::keep_pack(std::uint32_t p, SharedContent content) {
  if (policy_.packs == 0) return;
  if (packs_.size() == policy_.packs) {
    packs_.erase(pack_order_.front());
    pack_order_.pop_front();
  }
  packs_.emplace(p, std::move(content));
  pack_order_.push_back(p);
}

void PackSource::keep_reference(std::uint32_t r, SharedContent content) {
  if (policy_.references == 0) return;
  // Dropping one entry before adding one keeps the size within the policy.
  if (references_.size() == policy_.references) references_.pop_front();
  references_.emplace_back(r, std::move(content));
}

}  // namespace kelp::packs
