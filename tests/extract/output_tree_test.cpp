/*
 * Checks how `make_folder_tree` turns a list of relative paths into folders below an existing
 * root. The tests look at the file system afterwards, both for the folders that must exist and for
 * places that must have stayed untouched. One uses a list full of repeats and shared prefixes, one
 * puts an obstacle in the way, and one passes an empty list.
 */
#include "extract/output_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace kelp::extract {
namespace {

using testing::TempDir;

TEST(MakeFolderTree, MakesEveryFolderAndItsAncestorsOnce) {
  const TempDir dir;
  // Repeats, ancestors given after their folders, names that share a prefix and a
  // folder that exists already.
  std::filesystem::create_directory(dir / "old");
  const std::vector<std::string> folders = {"a/b/c", "a/b/c", "a/b", "ab/x", "a/bc", "old/new", "old", "d"};
  ASSERT_TRUE(make_folder_tree(dir.path(), folders));
  for (const char* folder : {"a", "a/b", "a/b/c", "a/bc", "ab", "ab/x", "old", "old/new", "d"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / folder)) << folder;
  }
  // "b" must appear below "a" and not at the root.
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

TEST(MakeFolderTree, RefusesWhatStandsWhereAFolderGoes) {
  // The output folder is "out"; "elsewhere", beside it, is where a followed link
  // would lead.
  const struct {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*make)(const std::filesystem::path& at, const std::filesystem::path& elsewhere);
  } cases[] = {
      {"a link to a folder",
       [](const std::filesystem::path& at, const std::filesystem::path& elsewhere) {
         std::filesystem::create_directory_symlink(elsewhere, at);
       }},
      {"a file", [](const std::filesystem::path& at, const std::filesystem::path&) { testing::write_file(at, "x"); }},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    const std::filesystem::path out = dir / "out";
    const std::filesystem::path elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(elsewhere);
    c.make(out / "a", elsewhere);
    // The obstacle stands at "a", so a followed link would put "b" into `elsewhere`.
    const std::vector<std::string> folders = {"a/b"};
    const Result<void> made = make_folder_tree(out, folders);
    ASSERT_FALSE(made) << c.name;
    // Searches for the failing call and path and leaves the system's reason open.
    EXPECT_NE(made.error().message().find("mkdir " + (out / "a").string()), std::string::npos)
        << c.name << ": " << made.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.name;
  }
}

TEST(MakeFolderTree, MakesNothingForNoFolders) {
  const TempDir dir;
  ASSERT_TRUE(make_folder_tree(dir.path(), {}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelp::extract
