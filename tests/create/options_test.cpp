/*
 * Covers what is settled before a create run starts: defaults that depend on the tier, the
 * archive's file name, and whether that name is free. The first two are worked out from values
 * alone, while the last looks at a real folder.
 */
#include <gtest/gtest.h>

#include "create/options.hpp"
#include "testing/testing.hpp"

namespace kelp::create {
namespace {

TEST(ResolveOptions, TheColdTierChoosesItsOwnDefaults) {
  struct Case {
    bool cold;
    TierChoices chosen;
    std::uint64_t pack_mib;
    xform::Recompress recompress;
  };
  const Case cases[] = {
      {false, {}, 8, {.zip = true, .automatic = true}},
      {true, {}, 64, {.jpeg = true, .zip = true, .gz = true}},
      {true, {.pack_mib = 8}, 8, {.jpeg = true, .zip = true, .gz = true}},
      {false, {.pack_mib = 0, .recompress = xform::Recompress{}}, 0, {}},
  };
  // A choice counts because it was made, not because it is non-zero: pack_mib 0 and an empty
  // Recompress both survive. Each is settled by itself, so a cold run with pack_mib 8 still gets
  // the cold recompress defaults.
  for (const Case& c : cases) {
    const CreateOptions options = resolve_options({.cold = c.cold}, c.chosen);
    EXPECT_EQ(options.pack_mib, c.pack_mib) << c.cold;
    EXPECT_EQ(options.recompress, c.recompress) << c.cold;
  }
}

TEST(ArchiveExtension, AddedOnlyWhenTheNameHasNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"backup", "backup.kelp"},
      {"backup.tar", "backup.tar"},
      {".hidden", ".hidden.kelp"},
      {"dir/.hidden", "dir/.hidden.kelp"},
      {"a.b/backup", "a.b/backup.kelp"},
      {"bk/", "bk.kelp"},
      {"bk//", "bk.kelp"},
      {"..", ".."},
      {"x/..", "x/.."},
      {".", "."},
      {"name.", "name."},
      {"archive.KELP", "archive.KELP"},
  };
  // Only a dot inside the last name makes an extension, so the leading dot of ".hidden" and the
  // one in "a.b/" do not count.
  for (const auto& [given, final_path] : cases) EXPECT_EQ(with_archive_extension(given), final_path) << given;
}

TEST(ArchivePath, AnythingStandingThereIsRefused) {
  testing::TempDir dir;
  testing::write_file(dir / "old.kelp", "");
  // The link's target does not exist, so a check that follows links would take the name for free.
  std::filesystem::create_symlink("nowhere", dir / "link.kelp");
  EXPECT_EQ(*prepare_archive_path(dir / "new"), dir / "new.kelp");
  // "old" and "link" are refused because the extension is added before looking.
  for (const char* name : {"old", "old.kelp", "link"}) {
    const auto prepared = prepare_archive_path(dir / name);
    ASSERT_FALSE(prepared) << name;
    EXPECT_EQ(prepared.error().message(), with_archive_extension(dir / name).string() + " already exists");
  }
}

}  // namespace
}  // namespace kelp::create
