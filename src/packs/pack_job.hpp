// One pack compression task of a create run and its outcome.
//
// Jobs run on a compression pool; each touches only its own content and output
// buffer plus the calling thread's compressors, so it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp {

struct PackJob {
  std::uint32_t pack = 0;
  // The pack content: its chunks' stored bytes back to back. Shared read-only with
  // whoever else holds the pack until the last holder recycles the buffer.
  std::shared_ptr<const ByteVector> content;
  // Where a reference pack's content comes from belongs here once packs are
  // compressed against earlier packs; today every job compresses plainly.
};

struct PackSettings {
  int pack_level = 6;       // zstd level of plain packs
  int dependent_level = 6;  // zstd level of packs compressed against a reference
};

struct PackOutcome {
  std::uint32_t pack = 0;
  std::shared_ptr<const ByteVector> content;  // handed back for recycling
  std::optional<Error> error;                 // the job failed
  bool raw = false;                           // write the content itself
  ByteVector frame;                           // the stored bytes unless `raw`
};

// Compresses one pack into `output` (a recycled buffer or an empty one): a zstd
// frame, or raw when compression does not pay. A zstd failure is the outcome's
// error. Never throws.
[[nodiscard]] PackOutcome encode_pack(PackJob job, const PackSettings& settings, ByteVector output);

}  // namespace kelp
