// Delta dictionary chunks carried from one batch of packs to the later batches
// whose delta chunks need them. A version added to an archive stores its changed
// chunks as deltas against the previous version's, which lie in early packs, so
// without this each later batch would decode those packs again for a few chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive.hpp"
#include "extract/batch_plan.hpp"
#include "support/bytes.hpp"

namespace kelp::extract {

class DecodedBatch;

class CarriedChunks {
 public:
  // Chooses the chunks to carry: for each delta chunk in ascending order, the
  // dictionary chunks of it that lie in an earlier one of `batches` (cut from
  // `archive`), taken only when all of them fit within `budget` bytes together
  // with those chosen before.
  CarriedChunks(const archive::Archive& archive, std::span<const Batch> batches, std::uint64_t budget);

  // Copies the chosen chunks that `batch` holds, as it decoded them. Chunks of
  // packs it did not decode stay absent.
  [[nodiscard]] Result<void> take_from(const DecodedBatch& batch);

  // The plain content of non-delta chunk `c` when it was carried, else nothing.
  [[nodiscard]] std::optional<Bytes> find(std::uint32_t c) const;

  // Whether every dictionary chunk of delta chunk `c` lies in `batch` or was
  // carried.
  [[nodiscard]] bool has_dictionary(std::uint32_t c, const DecodedBatch& batch) const;

 private:
  const archive::Archive* archive_;
  std::vector<std::uint32_t> chunks_;  // chosen chunks, ascending
  std::vector<std::uint64_t> offsets_;  // where each lies in `content_`
  std::vector<bool> taken_;             // whether it was copied
  ByteVector content_;
};

}  // namespace kelp::extract
