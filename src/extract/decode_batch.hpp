// Decoding one batch of packs: the packs themselves (with their references and
// filters undone), the digests of their chunks, and their delta chunks, some of
// which are kept for the writers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive.hpp"
#include "extract/batch_plan.hpp"
#include "extract/chunk_reader.hpp"
#include "packs/pack_codec.hpp"
#include "support/blake3.hpp"

namespace kelp::extract {

// Packs the fallback cache of a batch holds.
inline constexpr std::size_t FALLBACK_CACHE_PACKS = 4;
// Local delta chunks decoded by one task.
inline constexpr std::size_t LOCAL_DELTA_TASK_LEN = 32;

class CarriedChunks;

struct DecodeSettings {
  // One slot per chunk, filled with the digests of the batch's decoded chunks;
  // empty when not verifying.
  std::span<Digest> digests;
  // Decoded delta chunks kept for the writers, in plain bytes.
  std::uint64_t keep_limit = 0;
  // What selected members need; null when everything is needed.
  const NeededSet* needed = nullptr;
  // Each decoded pack counts its decoded length on the live status line (`t`,
  // whose work is decoding; `x` counts the bytes it writes instead).
  bool counts_packs = false;
  // Dictionary chunks that earlier batches left for this one, or null.
  const CarriedChunks* carried = nullptr;
};

// A pack from outside the batch that a delta task decoded for its bases.
struct HeldPack {
  std::uint32_t pack = archive::NONE;
  packs::PackContent content;
};

class FallbackCache;

// The decoded packs and kept delta chunks of one batch. Readable by many threads
// at once; it must outlive every view it hands out.
class DecodedBatch {
 public:
  DecodedBatch(const archive::Archive& archive, Batch range);
  DecodedBatch(DecodedBatch&&) noexcept;
  DecodedBatch& operator=(DecodedBatch&&) noexcept;
  ~DecodedBatch();

  [[nodiscard]] Batch range() const { return range_; }
  // Whether chunk `c` belongs to one of the batch's packs.
  [[nodiscard]] bool holds_chunk(std::uint32_t c) const { return c >= first_chunk_ && c < end_chunk_; }
  [[nodiscard]] std::uint32_t first_chunk() const { return first_chunk_; }
  [[nodiscard]] std::uint32_t end_chunk() const { return end_chunk_; }

  // The decoded, unfiltered content of pack `p`, or null when `p` is outside the
  // batch or was not decoded.
  [[nodiscard]] const packs::PackContent* pack(std::uint32_t p) const;

  // The stored bytes of chunks [first, end) (first < end), which lie back to back
  // in one decoded pack of the batch; for plain chunks these are their plain
  // bytes. Fails with "bad chunk" when that pack was not decoded.
  [[nodiscard]] Result<Bytes> stored_run(std::uint32_t first, std::uint32_t end) const;

  // The plain content of chunk `c` of the batch: a view for a plain chunk, the kept
  // content of a delta chunk, or the delta decoded again.
  [[nodiscard]] Result<ChunkData> chunk(std::uint32_t c) const;

  // The plain content of the non-delta chunk `c` for a delta dictionary: a view
  // into a pack of the batch, into the carried chunks or into `held`, else a copy
  // taken from the batch's fallback cache.
  [[nodiscard]] Result<ChunkData> dictionary_chunk(std::uint32_t c, const HeldPack* held) const;

 private:
  friend class BatchDecoder;

  // Decodes delta chunk `c` of the batch into `plain` (its plain length), the
  // dictionary from `dictionary_chunk`.
  [[nodiscard]] Result<void> decode_delta_in_batch(std::uint32_t c, const HeldPack* held,
                                                   std::span<std::uint8_t> plain) const;
  [[nodiscard]] std::optional<std::size_t> delta_slot(std::uint32_t c) const;

  const archive::Archive* archive_;
  Batch range_;
  std::uint32_t first_chunk_ = 0;
  std::uint32_t end_chunk_ = 0;
  std::vector<std::optional<packs::PackContent>> packs_;  // by pack number - range.first
  std::vector<std::uint32_t> delta_chunks_;        // decoded delta chunks, ascending
  std::vector<std::optional<Bytes>> kept_;         // their kept contents, same order
  std::vector<ByteVector> kept_blocks_;            // where the kept contents lie
  std::unique_ptr<FallbackCache> fallback_;
  const CarriedChunks* carried_ = nullptr;
};

// Decodes the needed packs of `batch`: references from before the batch, packs
// without reference, dependent packs, filters undone and digests taken, then the
// delta chunks. Fails with the first decoding error.
[[nodiscard]] Result<DecodedBatch> decode_batch(const archive::Archive& archive, Batch batch,
                                                const DecodeSettings& settings);

}  // namespace kelp::extract
