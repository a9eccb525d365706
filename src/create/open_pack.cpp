/*
 * Fills one pack buffer with chunk payloads and passes it to the packer when full. The caller runs
 * make_room before append; seal picks a reference for the pack from the features gathered with its
 * chunks, submits it and starts the next number. seal_last ends the run.
 */
#include "create/open_pack.hpp"

#include <memory>

namespace kelp::create {
namespace {

// The super-features a pack's reference is voted by.
constexpr std::size_t TIER1_FEATURES = 3;

}  // namespace

OpenPack::OpenPack(const CreateSettings& settings, Packer& packer)
    : settings_(settings), packer_(packer), references_(std::in_place, settings.ref_cache_memory, settings.vote_memory) {
  buffer_.reserve(settings_.pack_bytes);
}

Result<void> OpenPack::make_room(std::size_t payload_len) {
  // A payload larger than a whole pack gets a pack to itself, as an empty buffer is never sealed.
  // With 100 byte packs and 80 bytes held, 20 more fit exactly, while 30 seal the pack first.
  if (!buffer_.empty() && buffer_.size() + payload_len > settings_.pack_bytes) return seal();
  return {};
}

void OpenPack::offer_earlier(std::uint32_t pack, const delta::SuperFeatures& features) {
  if (settings_.ref_packs_on && features.valid) references_->offer_earlier(pack, std::span(features.sf).first(TIER1_FEATURES));
}

void OpenPack::expect(std::size_t chunks) {
  if (settings_.ref_packs_on && chunks > 0) references_->expect(TIER1_FEATURES * chunks);
}

Bytes OpenPack::append(Bytes payload, const delta::SuperFeatures& features) {
  const std::size_t at = buffer_.size();
  append_bytes(buffer_, payload);
  if (settings_.ref_packs_on && features.valid) {
    features_.insert(features_.end(), features.sf.begin(), features.sf.begin() + TIER1_FEATURES);
  }
  // The view points into the open buffer, so growth beyond the reserved size would invalidate it.
  return Bytes(buffer_).subspan(at);
}

Result<void> OpenPack::seal() {
  if (buffer_.empty()) return {};
  packs::PackJob job{.pack = number_, .content = std::make_shared<const ByteVector>(std::move(buffer_))};
  if (settings_.ref_packs_on) {
    packs::ReferencePacks::Choice choice =
        references_->seal(number_, std::move(features_), job.content, packer_.written_packs());
    job.reference = std::move(choice.source);
    job.reference_pack = choice.reference_pack;
    for (packs::SharedBytes& evicted : choice.evicted) {
      // The last holder of a pack buffer may reuse it; nobody else can see it now.
      if (evicted.use_count() == 1) spare_.push_back(std::move(*std::const_pointer_cast<ByteVector>(evicted)));
    }
  }
  // The features were moved from when references are on; clearing gives the next pack a known
  // empty start.
  features_.clear();
  buffer_ = next_buffer();
  KELP_TRY(packer_.submit(std::move(job)));
  // Advances only after a successful submit.
  ++number_;
  return {};
}

Result<void> OpenPack::seal_last() {
  KELP_TRY(seal());
  // Read before the reset below drops the state. After that, offer_earlier and expect must not be
  // called with references on.
  votes_bounded_ = votes_bounded();
  references_.reset();
  spare_ = {};
  buffer_ = {};
  return {};
}

ByteVector OpenPack::next_buffer() {
  ByteVector buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  } else {
    buffer = packer_.spare_buffer();
  }
  // A reused buffer may still hold old bytes; clear drops them but keeps the capacity.
  buffer.clear();
  buffer.reserve(settings_.pack_bytes);
  return buffer;
}

}  // namespace kelp::create
