/*
 * Checks how names and places are chosen for archives and extracted folders: cleaning a name,
 * deriving a folder name from an archive's file name, making a path absolute, picking the
 * archive's place for a selection, and claiming a free name on disk. The first three work on given
 * text or paths and are driven by tables of input and expected result. The other two run partly in
 * a temporary folder, since the outcome there can depend on what already exists.
 */
#include "shell/naming.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "testing/testing.hpp"

namespace kelp::shell {
namespace {

using testing::TempDir;

// Leading blanks stay, and a name with nothing left after trimming, such as ". . ", becomes
// "archive" so that the result is never empty here.
TEST(TrimName, DropsTrailingDotsAndBlanks) {
  const std::pair<const char*, const char*> cases[] = {
      {"report", "report"}, {"report. .", "report"}, {"a.b", "a.b"}, {" x", " x"}, {". . ", "archive"}, {"", "archive"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(trim_name(text), name) << text;
}

// Trimming happens around the cut: "photos.kelp. " loses its tail before the ending is recognised,
// and "v1..kelp" leaves "v1.", which is trimmed to "v1". A leading dot starts a name, not an
// extension, so ".kelp" stays whole.
TEST(ExtractFolderName, CutsTheKelpEndingOrTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Backup.KELP", "Backup"}, {"a.b.kelp", "a.b"},    {".kelp", ".kelp"},    {"x.tar", "x"},
      {".profile", ".profile"},  {"photos.kelp. ", "photos"}, {"...", "archive"}, {"v1..kelp", "v1"},
  };
  for (const auto& [file, folder] : cases) EXPECT_EQ(extract_folder_name(file), folder) << file;
}

// ".." must stay, because after a symbolic link "b/.." need not lead back to the folder holding
// "b".
TEST(AbsolutePath, KeepsLinksAndParentsButNotDots) {
  const auto current = std::filesystem::current_path();
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {"/a/./b/", "/a/b"}, {"/a//b/../c", "/a/b/../c"}, {"/", "/"}, {"x/y", current / "x/y"}, {".", current},
  };
  for (const auto& [given, absolute] : cases) EXPECT_EQ(*absolute_path(given), absolute) << given;
}

TEST(ArchivePlace, NamedAfterTheItemOrItsFolder) {
  TempDir dir;
  const auto in = dir / "in";
  // Writing a file inside makes my.project a real folder, so its whole name is kept, while
  // report.final.pdf, absent from disk, loses its last extension.
  testing::write_file(in / "my.project" / "f", "");
  const auto folder = in / "my.project";
  struct Case {
    std::vector<std::filesystem::path> selection;
    ArchivePlace place;
  };
  // Several items take the name of their common folder. With different parents, or a root that has
  // no name, the result is "archive", placed beside the first item.
  const Case cases[] = {
      {{in / "report.final.pdf"}, {in, "report.final"}},
      {{folder}, {in, "my.project"}},
      {{in / ".profile"}, {in, ".profile"}},
      {{in / ". .. ."}, {in, "archive"}},
      {{in / "a", in / "b"}, {in, "in"}},
      {{in / "a", dir / "b"}, {in, "archive"}},
      {{"/"}, {"/", "archive"}},
      {{"/a", "/b"}, {"/", "archive"}},
  };
  for (const Case& c : cases) {
    const auto place = archive_place(c.selection);
    ASSERT_TRUE(place) << c.selection.front();
    EXPECT_EQ(*place, c.place) << c.selection.front();
  }
  const auto root = archive_place({"/", in / "a"});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "/: a drive root can only be archived on its own");
}

TEST(ReserveFreeName, TakesTheFirstFreeNumber) {
  TempDir dir;
  testing::write_file(dir / "photos.kelp", "");
  testing::write_file(dir / "photos (3).kelp", "");
  EXPECT_EQ(*reserve_free_name(dir.path(), "photos", ".kelp", platform::create_new_file), dir / "photos (2).kelp");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "photos (2).kelp"));
  // The first call created number 2 and number 3 was there from the start, so the search goes on
  // to 4.
  EXPECT_EQ(*reserve_free_name(dir.path(), "photos", ".kelp", platform::create_new_file), dir / "photos (4).kelp");
  EXPECT_EQ(*reserve_free_name(dir.path(), "photos", "", platform::create_new_folder), dir / "photos");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "photos"));
}

TEST(ReserveFreeName, GivesUpAfterTheLastNumber) {
  TempDir dir;
  // A creator returning false means the name is taken, so this one makes the search run out of
  // numbers.
  const auto taken = reserve_free_name(dir.path(), "x", ".kelp", [](const std::filesystem::path&) -> Result<bool> {
    return false;
  });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "no free name for x.kelp in " + dir.path().string());

  // An error from the creator, unlike false, ends the search at once: the message names plain "x",
  // not a numbered variant.
  const auto refused = reserve_free_name(dir / "missing", "x", "", platform::create_new_folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "creating " + (dir / "missing" / "x").string());
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

}  // namespace
}  // namespace kelp::shell
