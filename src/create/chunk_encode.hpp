// The third stage of storing content: each new piece of a batch, as a `NewChunk`,
// is prepared from its input alone (similarity features, piece hashes, whether it
// looks like x86 code, a checked copy), then encoded as a delta against a similar
// chunk stored before, else BCJ-filtered when it is code, else left plain.
//
// New chunks go through in groups of up to DELTA_BATCH; a group's delta trials
// run on the shared pool against the chunks of earlier groups only, which the
// delta stage learns once a group is stored, so what a chunk becomes never
// depends on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "create/chunk_cut.hpp"
#include "create/chunk_table.hpp"
#include "create/settings.hpp"
#include "delta/base_selection.hpp"
#include "delta/features.hpp"
#include "support/blake3.hpp"
#include "support/bytes.hpp"

namespace kelp::create {

// A new piece on its way into the pack, with what the analysis found for it.
struct NewChunk {
  std::size_t piece = 0;  // index in the batch
  Bytes plain;            // in the content being stored
  const Digest* id = nullptr;
  // A private copy of `plain`, checked against the id unless `plain` lies in kelp's
  // own copy, for the stages that code the chunk: what they code is then exactly
  // what was hashed, whatever happens to the input meanwhile.
  Bytes verified;
  std::uint8_t* copy_area = nullptr;  // room for `verified`, in the group's buffer
  // The input no longer holds the bytes that gave the piece its id.
  bool changed = false;
  bool own_copy = false;  // `plain` lies in kelp's own copy of the content
  delta::SuperFeatures features;
  std::vector<std::uint64_t> piece_hashes;  // with --delta-max
  std::optional<delta::DeltaChoice> delta;
  ByteVector filtered;  // the BCJ-filtered form, when the chunk is code
  std::uint32_t filter_position = 0;
  bool code_like = false;    // looks like x86 code, in a content that may be filtered
  std::uint32_t number = 0;  // chunk number, once stored

  // Makes `verified`; false when the input has changed.
  bool verify();
};

// The records of a group's new pieces (`new_pieces`, indexes into `pieces` of
// `buffer`, whose ids are `ids`); their checked copies go to `copies`, which is
// reused from group to group so that the pool's threads allocate nothing per chunk.
[[nodiscard]] std::vector<NewChunk> new_group(Bytes buffer, std::span<const Piece> pieces,
                                              std::span<const Digest> ids, std::span<const std::size_t> new_pieces,
                                              bool own_copy, ByteVector& copies);

// Whether a group holds enough bytes for its steps to run on the shared pool.
[[nodiscard]] bool in_parallel(std::span<const NewChunk> group);

// What a group needs from its input alone: features when deltas or reference packs
// are on, piece hashes with --delta-max, code detection when `filter_code`, and the
// checked copies. Safe to run while the store works on the group before.
void prepare_group(std::span<NewChunk> group, const CreateSettings& settings, bool filter_code);

// The BCJ-filtered form of `chunk`, which lies at `file_offset` in its file; none
// when its input has changed.
void encode_filtered(NewChunk& chunk, std::uint64_t file_offset);

// The delta stage: the similarity indexes over the chunks that can serve as bases,
// and the trials that code a new chunk against them.
class DeltaStage {
 public:
  DeltaStage(const CreateSettings& settings, const ChunkTable& table);
  DeltaStage(const DeltaStage&) = delete;
  DeltaStage& operator=(const DeltaStage&) = delete;

  // Codes `chunk` as a delta against a stored chunk found through the indexes,
  // when a trial is accepted; `open_pack` is the pack being filled. Safe to call
  // for the chunks of one group at once.
  void encode(NewChunk& chunk, std::uint32_t open_pack) const;

  // Starts loading what `encode(chunk)` looks up first: lookups miss the cache,
  // and a caller with the chunks a few places ahead at hand overlaps the misses.
  void prefetch(const NewChunk& chunk) const { feature_index_.prefetch(chunk.features); }

  // The indexes learn the stored chunks of `group` whose content can be read again.
  void learn(std::span<const NewChunk> group);

  // The indexes learn chunks of an earlier version, by their features, as bases
  // for new chunks.
  void learn_earlier(std::span<const std::pair<std::uint32_t, delta::SuperFeatures>> bases);

  // Makes room for the chunks of a content of `bytes` about to be stored,
  // `chunk_bytes` each on average: a large content, with many times the chunks
  // stored so far, sizes the index at once, instead of letting it grow by steps
  // that each move all its entries. Returns the number of chunks it made room
  // for, 0 when the content is not large enough.
  std::size_t expect(std::uint64_t bytes, std::uint32_t chunk_bytes);

  // Whether the feature maps have reached their memory bound.
  [[nodiscard]] bool bounded() const { return feature_index_.bounded(); }

  // Frees the indexes once nothing more will be stored; `bounded` keeps its answer.
  void release() {
    feature_index_.release();
    piece_index_.release();
  }

 private:
  const CreateSettings& settings_;
  const ChunkTable& table_;
  delta::FeatureIndex feature_index_;
  delta::PieceIndex piece_index_;
};

}  // namespace kelp::create
