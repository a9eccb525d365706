/*
 * Turns the user's options into the values a create run works with. check_options stops at the
 * first number out of range, and derive_settings, which checks nothing itself, computes levels and
 * sizes from the same options, so the check has to come first.
 */
#include "create/settings.hpp"

#include <algorithm>
#include <string>

#include "delta/base_selection.hpp"
#include "packs/reference_packs.hpp"

namespace kelp::create {

namespace {

template <class T>
Result<void> check_range(const char* name, T value, OptionRange range) {
  if (range.contains(value)) return {};
  return fail(std::string(name) + " must be " + std::to_string(range.min) + "..=" + std::to_string(range.max));
}

}  // namespace

Result<void> check_options(const CreateOptions& options) {
  KELP_TRY(check_range("level", options.level, LEVEL_RANGE));
  KELP_TRY(check_range("pack-mib", options.pack_mib, PACK_MIB_RANGE));
  KELP_TRY(check_range("cdc-avg-kib", options.cdc_avg_kib, CDC_AVG_KIB_RANGE));
  if (options.delta_memory < DELTA_MEMORY_MIN) return fail("delta-memory must be at least 1 MiB");
  return {};
}

CreateSettings derive_settings(const CreateOptions& options, bool fixed_for_regular_files, unsigned threads) {
  CreateSettings s;
  s.pack_level = options.cold ? std::max(options.level, 19) : options.level;
  // Levels 7 to 9 all become 9, the others pass through: 6 stays 6, 7 becomes 9, 19 stays 19.
  s.dependent_level = s.pack_level < 7 ? s.pack_level : (s.pack_level <= 9 ? 9 : s.pack_level);
  s.pack_bytes = options.pack_mib << 20;
  s.ref_packs_on = options.ref_packs && options.pack_mib <= 64;
  s.delta_on = options.delta;
  s.delta_max_on = options.delta_max && options.delta;
  s.delta_basic_on = options.delta_basic;
  s.delta_memory = options.delta_memory;
  s.ref_cache_memory = std::min(packs::REF_CACHE_BUDGET, options.delta_memory / 8);
  const std::uint64_t map_memory = options.delta_memory - s.ref_cache_memory;
  const std::uint64_t feature_bytes =
      (options.delta_basic ? 3 : delta::SUPER_FEATURE_COUNT) * delta::FEATURE_ENTRY_BYTES;
  const std::uint64_t vote_bytes = 3 * delta::VOTE_ENTRY_BYTES;
  // Dividing first gives the number of chunks the maps can hold and keeps the product within
  // map_memory. With delta_basic a chunk takes 3 feature entries instead of SUPER_FEATURE_COUNT.
  s.feature_memory = map_memory / (feature_bytes + vote_bytes) * feature_bytes;
  s.vote_memory = map_memory / (feature_bytes + vote_bytes) * vote_bytes;
  s.delta_accept_percent = options.cold ? 15 : 50;
  s.delta_tight_level = options.cold ? 19 : 0;
  s.bcj_on = options.bcj;
  // The limits are a quarter of the average and four times it: 64 KiB gives 16384, 65536 and
  // 262144 bytes.
  s.cdc_min = options.cdc_avg_kib * 256;
  s.cdc_avg = options.cdc_avg_kib * 1024;
  s.cdc_max = options.cdc_avg_kib * 4096;
  s.fixed_for_regular_files = fixed_for_regular_files;
  s.transforms = options.recompress;
  s.threads = threads;
  return s;
}

}  // namespace kelp::create
