/*
 * Checks the two steps from user options to working settings: check_options() accepts or refuses
 * the raw numbers, and derive_settings() computes levels, sizes and switches from them. Neither
 * touches a file, so each case is a set of inputs and the expected values.
 */
#include "create/settings.hpp"

#include <gtest/gtest.h>

namespace kelp::create {
namespace {

TEST(CreateOptions, RangesAreCheckedInOrder) {
  struct Case {
    std::int32_t level;
    std::uint64_t pack_mib;
    std::uint32_t cdc_avg_kib;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {6, 8, 16, nullptr},
      {22, 1024, 2, nullptr},
      {1, 1, 1024, nullptr},
      {0, 8, 16, "level must be 1..=22"},
      {23, 0, 1, "level must be 1..=22"},
      {6, 0, 16, "pack-mib must be 1..=1024"},
      {6, 1025, 1, "pack-mib must be 1..=1024"},
      {6, 8, 1, "cdc-avg-kib must be 2..=1024"},
      {6, 8, 1025, "cdc-avg-kib must be 2..=1024"},
  };
  // The first bad field in the order level, pack size, chunk size is reported: {23, 0, 1} is wrong
  // in all three and names the level, {6, 1025, 1} names the pack size.
  for (const Case& c : cases) {
    const auto checked = check_options({.level = c.level, .pack_mib = c.pack_mib, .cdc_avg_kib = c.cdc_avg_kib});
    if (c.message == nullptr) {
      EXPECT_TRUE(checked) << c.level << " " << c.pack_mib << " " << c.cdc_avg_kib;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

TEST(CreateSettings, LevelsFollowTheColdTier) {
  struct Case {
    std::int32_t level;
    bool cold;
    int pack_level, dependent_level;
  };
  const Case cases[] = {{6, false, 6, 6},  {5, false, 5, 5},    {8, false, 8, 9},  {9, false, 9, 9},
                        {7, false, 7, 9},  {12, false, 12, 12}, {3, true, 19, 19}, {22, true, 22, 22}};
  // Dependent packs get 9 when the level is 7 or 8, while 5, 6 and 12 are used as they are. Cold
  // raises both to at least 19, so 3 becomes 19 and 22 stays.
  for (const Case& c : cases) {
    const CreateSettings s = derive_settings({.level = c.level, .cold = c.cold}, false, 2);
    EXPECT_EQ(s.pack_level, c.pack_level) << c.level;
    EXPECT_EQ(s.dependent_level, c.dependent_level) << c.level;
  }
}

TEST(CreateSettings, DerivedSwitchesAndBounds) {
  // An average of 2 KiB is 2048 bytes; the minimum is a quarter of it, 512, and the maximum four
  // times it, 8192.
  const CreateSettings tiny = derive_settings({.cdc_avg_kib = 2}, true, 3);
  EXPECT_EQ(tiny.cdc_min, 512u);
  EXPECT_EQ(tiny.cdc_avg, 2048u);
  EXPECT_EQ(tiny.cdc_max, 8192u);
  EXPECT_TRUE(tiny.fixed_for_regular_files);
  EXPECT_EQ(tiny.threads, 3u);

  // 64 MiB is the last pack size that still allows reference packs; 65 turns them off even though
  // the option is on.
  EXPECT_TRUE(derive_settings({.pack_mib = 64}, false, 1).ref_packs_on);
  EXPECT_FALSE(derive_settings({.pack_mib = 65}, false, 1).ref_packs_on);
  EXPECT_FALSE(derive_settings({.ref_packs = false}, false, 1).ref_packs_on);
  EXPECT_EQ(derive_settings({.pack_mib = 8}, false, 1).pack_bytes, 8u << 20);

  const CreateSettings cold = derive_settings({.cold = true}, false, 1);
  EXPECT_EQ(cold.delta_accept_percent, 15u);
  EXPECT_EQ(cold.delta_tight_level, 19);
  // delta_max has no effect once deltas themselves are off.
  EXPECT_FALSE(derive_settings({.delta = false, .delta_max = true}, false, 1).delta_max_on);
}

}  // namespace
}  // namespace kelp::create
