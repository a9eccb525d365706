// The pack being filled by a create run: its buffer of stored chunk bytes, its
// number, and the tier-1 super-features of its chunks, from which an earlier
// similar pack is chosen to compress it against. Sealing chooses that reference,
// hands the buffer to the packer and starts the next pack.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "create/packer.hpp"
#include "create/settings.hpp"
#include "delta/features.hpp"
#include "packs/reference_packs.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::create {

class OpenPack {
 public:
  OpenPack(const CreateSettings& settings, Packer& packer);
  OpenPack(const OpenPack&) = delete;
  OpenPack& operator=(const OpenPack&) = delete;

  [[nodiscard]] std::uint32_t number() const { return number_; }
  // Numbers the packs from `first` on, for a run that continues an archive whose
  // packs end before it. Called before anything is appended.
  void number_from(std::uint32_t first) { number_ = first; }
  // Whether the reference packs' vote map has reached its memory bound.
  [[nodiscard]] bool votes_bounded() const { return references_ ? references_->votes_bounded() : votes_bounded_; }

  // Offers earlier pack `pack`, which has no reference, as a reference for the
  // packs to come, by `features`, those of a chunk it holds (see
  // `ReferencePacks::offer_earlier`). Called before anything is appended.
  void offer_earlier(std::uint32_t pack, const delta::SuperFeatures& features);

  // Makes room in the reference vote for `chunks` more chunks, those of a large
  // content about to be stored (see `DeltaStage::expect`).
  void expect(std::size_t chunks);

  // Seals the pack first when it holds something and `payload_len` more bytes
  // would take it past the pack size (a payload larger than a pack still gets a
  // pack of its own). Fails with the packer's error.
  [[nodiscard]] Result<void> make_room(std::size_t payload_len);

  // Appends a chunk's payload; `features` are the chunk's (invalid when unknown).
  // Returns the copy in the pack, valid until the next append or seal.
  Bytes append(Bytes payload, const delta::SuperFeatures& features);

  // Hands the pack, when it holds anything, to the packer and starts the next one.
  // Fails with the packer's error.
  [[nodiscard]] Result<void> seal();

  // Seals the last pack, then lets go of what only sealing more packs would need
  // (the vote map, the reference cache), so that its memory is free while the
  // index is built. Nothing may be appended after it.
  [[nodiscard]] Result<void> seal_last();

 private:
  // An empty buffer for the next pack, recycled when one is free.
  [[nodiscard]] ByteVector next_buffer();

  const CreateSettings& settings_;
  Packer& packer_;
  ByteVector buffer_;
  std::uint32_t number_ = 0;
  // Tier-1 super-features of the pack's chunks, three per chunk, for choosing a
  // reference pack.
  std::vector<std::uint64_t> features_;
  std::optional<packs::ReferencePacks> references_;
  bool votes_bounded_ = false;  // what the vote map said when it was let go
  std::vector<ByteVector> spare_;  // buffers the reference cache let go
};

}  // namespace kelp::create
