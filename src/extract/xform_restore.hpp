// Members stored in a transformed form (a JPEG XL stream for a JPEG, a
// deflate-container stream for zip, gzip and PNG files) are restored by turning
// the stored stream back into the original file. Their chunks are read through
// pack caches of their own (`write_file_map` with a `PackCache`), not through the
// batches, after the plain files are written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "archive/archive.hpp"
#include "extract/apply_metadata.hpp"
#include "extract/staged_files.hpp"
#include "support/error.hpp"

namespace kelp::extract {

// Its paths are text, as a `FileJob`'s are.
struct TransformJob {
  std::uint32_t entry = 0;  // the member's entry number
  std::string relative;     // below the output folder
  std::string output;
  bool active = true;  // false when a later entry took the same output path
};

// Restores the active jobs of an extraction, each worker's share of them reading
// through its own cache of `cache_units` packs (clamped to 1..8). Job i is
// written as the temporary file of slot `first_slot` + i of `staged` and gets its
// final name when it is restored whole and finished by `finisher`. A member that fails leaves no file under
// its name and does not stop the others. Fails, once
// all are done, with "{output}: transformed content" caused by the member's
// error, or with "{n} transformed members failed" followed by each of those in
// member order.
[[nodiscard]] Result<void> restore_transformed(const archive::Archive& archive, std::span<const TransformJob> jobs,
                                               std::uint64_t cache_units, StagedFiles& staged, std::size_t first_slot,
                                               MetadataApplier& finisher);

// Checks that every transformed member of the archive turns back into its
// original (for `t`), each through a fresh cache of 8 packs. Fails as
// `restore_transformed` does, naming members by their archive paths.
[[nodiscard]] Result<void> verify_transformed(const archive::Archive& archive);

}  // namespace kelp::extract
