// The options of a `c` run as every caller builds them: what each option means
// and accepts, the defaults that depend on the cold tier, and the archive's name.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "xform/recompress.hpp"

namespace kelp::create {

// How regular files are cut: `Auto` uses fixed 4 KiB blocks when any input file is
// a disk image (so loose files dedup against the same files inside images), else
// FastCDC. Disk images always use fixed blocks.
enum class Chunking { Auto, Fixed, Cdc };

// The accepted values of a numeric option of `c`, both ends included.
struct OptionRange {
  std::int64_t min, max;
  template <std::integral T>
  [[nodiscard]] constexpr bool contains(T value) const {
    return std::cmp_greater_equal(value, min) && std::cmp_less_equal(value, max);
  }
};
inline constexpr OptionRange LEVEL_RANGE{1, 22};
inline constexpr OptionRange PACK_MIB_RANGE{1, 1024};
inline constexpr OptionRange CDC_AVG_KIB_RANGE{2, 1024};
inline constexpr std::uint64_t DELTA_MEMORY_MIN = 1u << 20;

struct CreateOptions {
  std::filesystem::path archive;  // final archive path (see `prepare_archive_path`)
  std::vector<std::filesystem::path> inputs;
  std::int32_t level = 6;       // zstd level, in LEVEL_RANGE
  std::uint64_t pack_mib = 8;   // pack size limit in MiB, in PACK_MIB_RANGE
  Chunking chunking = Chunking::Auto;
  std::uint32_t cdc_avg_kib = 16;  // FastCDC average, in CDC_AVG_KIB_RANGE
  bool delta = true;
  xform::Recompress recompress;
  bool ref_packs = true;
  bool bcj = true;
  bool cold = false;
  bool delta_max = false;
  bool delta_basic = false;
  bool full_paths = false;       // inputs stored under their paths as given
  bool skip_unreadable = false;  // what cannot be read is left out with a warning
  std::vector<std::string> excludes;  // patterns of members left out, never read
  bool to_standard_output = false;    // the archive goes to standard output, not to `archive`
  bool json = false;                  // the summary's figures as JSON on standard output too
  // Memory for the similarity index (the feature maps), at least DELTA_MEMORY_MIN.
  std::uint64_t delta_memory = std::uint64_t{1} << 30;
};

// The options whose default depends on the cold tier, when they were chosen.
struct TierChoices {
  std::optional<std::uint64_t> pack_mib;
  std::optional<xform::Recompress> recompress;
};

// `options` with the tier's defaults for what `chosen` leaves open: 64 MiB packs
// with `cold`, else 8; the transforms of `default_recompress(cold)`. Every caller
// of `run_create` builds its options through this, so a create started without
// choices (the shell helper's) runs exactly as `c` does with its defaults.
[[nodiscard]] CreateOptions resolve_options(CreateOptions options, const TierChoices& chosen);

// `path` with ".kelp" added when its final name has no extension (no ".", or only
// a leading one); a path without a final name (".", "..", a root) is returned
// unchanged.
[[nodiscard]] std::filesystem::path with_archive_extension(const std::filesystem::path& path);

// The archive path that `c` writes for the path it was given: `with_archive_extension`
// applied. Fails with "{} already exists" (the resulting path) when anything, a
// link included, stands there; nothing is created.
[[nodiscard]] Result<std::filesystem::path> prepare_archive_path(const std::filesystem::path& path);

}  // namespace kelp::create
