// Temporary files of an extraction: a file gets its name only when finished, and
// whatever is unfinished can be removed at any moment (as a signal handler would).
#include "extract/staged_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testing.hpp"

namespace kelp::extract {
namespace {

using testing::TempDir;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
  std::ranges::sort(names);
  return names;
}

TEST(StagedFiles, OnlyFinishedFilesGetTheirNamesAndTheRestCanBeRemovedAnyTime) {
  const TempDir dir;
  const std::vector<std::string> outputs = {(dir / "kept").string(), (dir / "dropped").string(),
                                            (dir / "unfinished").string(), (dir / "never").string()};
  testing::write_file(dir / "dropped", "older");
  {
    StagedFiles staged(outputs, {true, false, true, true}, std::nullopt);
    for (std::size_t slot = 0; slot < 3; ++slot) ASSERT_TRUE(staged.create(slot, 10));
    EXPECT_TRUE(std::filesystem::path(staged.temporary(0)).filename().string().starts_with(".kelp-"));
    ASSERT_TRUE(staged.finish(0));
    staged.discard(1);
    EXPECT_EQ(names_in(dir.path()).size(), 3u);  // kept, dropped and one temporary file
    remove_unfinished_outputs();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dropped", "kept"}));
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "kept"), 10u);
  EXPECT_EQ(testing::read_file(dir / "dropped").size(), 5u);
}

TEST(StagedFiles, WhatIsLeftIsRemovedWhenTheSetEnds) {
  const TempDir dir;
  {
    StagedFiles staged({(dir / "a").string()}, {true}, std::nullopt);
    ASSERT_TRUE(staged.create(0, 0));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
  remove_unfinished_outputs();  // no extraction running: nothing to do
}

}  // namespace
}  // namespace kelp::extract
