/*
 * Checks how files are told apart and opened: identities of links and copies, the last name of a
 * path, and opening only regular files. `identity_at` looks at a path without following a link,
 * and `identity_of` asks an open descriptor, so the two can be compared for the same file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "testing/testing.hpp"

namespace kelp::platform {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FileIdentity, HardLinksShareOneIdentity) {
  TempDir dir;
  write_file(dir / "a", "x");
  write_file(dir / "b", "x");
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  // The target is relative to the link's own directory, so it names the file `a` beside it.
  ASSERT_EQ(::symlink("a", (dir / "soft").c_str()), 0);
  const auto a = identity_at(dir / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(identity_at(dir / "hard"), a);
  // Equal content does not make two files the same.
  EXPECT_NE(identity_at(dir / "b"), a);
  EXPECT_NE(identity_at(dir / "soft"), a);  // the link itself, not its target
  EXPECT_FALSE(identity_at(dir / "missing"));
  const UniqueFd fd = open_read_only(dir / "a").value();
  EXPECT_EQ(identity_of(fd.get()).value(), *a);
}

TEST(FinalName, IgnoresTrailingSeparatorsAndHasNoneForDotsAndRoots) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"backup", "backup"}, {"dir/backup.tar", "backup.tar"}, {"dir/", "dir"},  {"dir//", "dir"},
      {".hidden", ".hidden"}, {".", std::nullopt},           {"..", std::nullopt}, {"a/..", std::nullopt},
      {"/", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(final_name(path), name) << path;
}

TEST(OpenRegularFile, OnlyARegularFileStillStandingThere) {
  TempDir dir;
  write_file(dir / "file", "content");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_directories(dir / "folder");

  const auto file = open_regular_file(dir / "file");
  ASSERT_TRUE(file);
  // There are two levels of result: an error if the path cannot be examined, and an empty optional
  // if something other than a regular file stands there.
  ASSERT_TRUE(file->has_value());
  // What the one status call said is what the descriptor says.
  const OpenedFile& opened = **file;
  EXPECT_EQ(opened.identity, identity_at(dir / "file"));
  EXPECT_EQ(opened.stamp, file_stamp(opened.fd.get()).value());
  EXPECT_EQ(opened.stamp.size, 7u);
  // A link is not followed and a FIFO is not waited on: both are simply not files.
  for (const char* name : {"link", "fifo", "folder"}) {
    const auto other = open_regular_file(dir / name);
    ASSERT_TRUE(other) << name;
    EXPECT_FALSE(other->has_value()) << name;
  }
  // A missing path is an error, unlike the link, FIFO and folder above.
  EXPECT_FALSE(open_regular_file(dir / "missing"));
}

}  // namespace
}  // namespace kelp::platform
