// The effective settings of one create run, derived once from the options before
// any input is read, and the counters the run reports at the end.
#pragma once

#include <cstdint>

#include "create/options.hpp"

namespace kelp::create {

inline constexpr std::uint32_t FIXED_BLOCK = 4096;

struct CreateSettings {
  int pack_level = 6;       // zstd level of packs
  int dependent_level = 6;  // zstd level of packs compressed against a reference pack
  std::uint64_t pack_bytes = 8 << 20;  // pack size limit
  bool ref_packs_on = true;
  bool delta_on = true;
  bool delta_max_on = false;
  bool delta_basic_on = false;
  // The memory budget of the similarity index: an eighth of it, at most 128 MiB,
  // for the contents of recent packs kept as references, the rest for the maps,
  // split between the feature maps of the delta index and the reference packs'
  // vote map by what each stores per chunk (8 bytes in each feature map, three
  // 12-byte entries in the vote map), so that all reach their part at about the
  // same input size.
  std::uint64_t delta_memory = std::uint64_t{1} << 30;
  std::uint64_t ref_cache_memory = std::uint64_t{128} << 20;
  std::uint64_t feature_memory = (std::uint64_t{896} << 20) / 140 * 104;
  std::uint64_t vote_memory = (std::uint64_t{896} << 20) / 140 * 36;
  unsigned delta_accept_percent = 50;
  int delta_tight_level = 0;
  bool bcj_on = true;
  std::uint32_t cdc_min = 4096, cdc_avg = 16384, cdc_max = 65536;
  bool fixed_for_regular_files = false;
  xform::Recompress transforms;
  unsigned threads = 1;  // size of the shared worker pool
};

// Checks the numeric options in their fixed order. Fails with "level must be
// 1..=22", "pack-mib must be 1..=1024", "cdc-avg-kib must be 2..=1024" or
// "delta-memory must be at least 1 MiB".
[[nodiscard]] Result<void> check_options(const CreateOptions& options);

// The settings for checked `options`; `fixed_for_regular_files` is decided after
// the walk, `threads` is the shared pool's size.
[[nodiscard]] CreateSettings derive_settings(const CreateOptions& options, bool fixed_for_regular_files,
                                             unsigned threads);

struct CreateStats {
  std::uint64_t files = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t zero_bytes = 0;
  std::uint64_t duplicate_bytes = 0;
  std::uint64_t unique_bytes = 0;
  std::uint64_t delta_plain_bytes = 0, delta_stored_bytes = 0;
  std::uint64_t tier_hits[3] = {0, 0, 0};
  std::uint64_t piece_hits = 0, neighbourhood_hits = 0;
  bool delta_index_bounded = false;  // a feature or vote map reached its memory bound
  std::uint64_t ref_tried = 0, ref_used = 0, ref_plain_bytes = 0, ref_stored_bytes = 0, ref_rereads = 0;
  std::uint64_t bcj_chunks = 0;
};

}  // namespace kelp::create
