// The `c` command: walks the inputs, cuts files into chunks, stores each distinct
// chunk once in zstd-compressed packs, and writes the archive with its index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/error.hpp"
#include "xform/recompress.hpp"

namespace kelp {

// How regular files are cut: `Auto` uses fixed 4 KiB blocks when any input file is
// a disk image (so loose files dedup against the same files inside images), else
// FastCDC. Disk images always use fixed blocks.
enum class Chunking { Auto, Fixed, Cdc };

struct CreateOptions {
  std::filesystem::path archive;  // final archive path (extension already applied)
  std::vector<std::filesystem::path> inputs;
  std::int32_t level = 6;       // zstd level, 1..22
  std::uint64_t pack_mib = 8;   // pack size limit in MiB, 1..1024
  Chunking chunking = Chunking::Auto;
  std::uint32_t cdc_avg_kib = 16;  // FastCDC average, 2..1024
  bool delta = true;
  Recompress recompress;
  bool ref_packs = true;
  bool bcj = true;
  bool cold = false;
  bool delta_max = false;
  bool delta_basic = false;
};

// Runs one create command; prints progress and the summary to standard error.
// Fails with "level must be 1..=22", "pack-mib must be 1..=1024" or
// "cdc-avg-kib must be 2..=1024" before touching anything, with a walk error before
// the archive exists, and with "reading {}" plus the cause for input errors.
[[nodiscard]] Result<void> run_create(const CreateOptions& options);

}  // namespace kelp
