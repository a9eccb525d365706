// One pack compression task of a create run and its outcome.
//
// Jobs run on the compression threads; each touches only its own content, its
// reference and output buffer, and the calling thread's compressors, so it takes
// no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "archive/index.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::packs {

// Pack contents are shared read-only between the open pack's successor, the
// reference cache, a job and the packer thread; the last holder recycles them.
using SharedBytes = std::shared_ptr<const ByteVector>;

// Where a job's reference content comes from.
struct RefNone {};
struct RefInMemory {
  SharedBytes content;  // held by the reference cache
};
struct RefReread {
  archive::PackEntry entry;  // the reference is already in the archive: read it back
};
using RefSource = std::variant<RefNone, RefInMemory, RefReread>;

struct PackJob {
  std::uint32_t pack = 0;
  // The pack content: its chunks' stored bytes back to back.
  SharedBytes content;
  RefSource reference;
  std::uint32_t reference_pack = 0;  // meaningful unless `reference` is RefNone
};

struct PackSettings {
  int pack_level = 6;       // zstd level of plain packs
  int dependent_level = 6;  // zstd level of packs compressed against a reference
  // A second, read-only descriptor of the archive being written, for references
  // read back.
  int archive_reader = -1;
};

struct PackOutcome {
  std::uint32_t pack = 0;
  SharedBytes content;                         // handed back for recycling
  std::optional<Error> error;                  // the job failed
  bool raw = false;                            // write the content itself
  ByteVector frame;                            // the stored bytes unless `raw`
  bool tried = false;                          // the job had a reference
  std::optional<std::uint32_t> reference_used;  // the frame depends on this pack
  std::uint32_t reference_pack = 0;            // the job's reference, as chosen
  SharedBytes read_back;                       // that reference's content, read back
};

// Compresses one pack into `output` (a recycled buffer or an empty one): against
// its reference when that pays and round-trips, else plainly, or raw when
// compression does not pay. A reference that cannot be read back is dropped
// silently. A zstd failure is the outcome's error.
[[nodiscard]] PackOutcome encode_pack(PackJob job, const PackSettings& settings, ByteVector output);

}  // namespace kelp::packs
