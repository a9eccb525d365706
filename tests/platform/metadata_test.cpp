/*
 * Tests the reading half of the platform layer on real file system objects: their metadata, folder
 * listings, link targets and canonical paths. Each test that touches the disk builds its objects
 * in a fresh TempDir, calls the function under test and compares the result with literal values;
 * the time conversion is also checked alone, as pure arithmetic. Failures are compared by their
 * full message, which carries the Linux error number. The cases share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "platform/platform.hpp"
#include "platform/platform_testing.hpp"
#include "testing/testing.hpp"

namespace kelp::platform {
namespace {

using testing::set_mtime;
using testing::TempDir;
using testing::write_file;

// The chmod sets the exact permission bits whatever the umask was when the file was created. A
// failed assertion leaves only this helper, not the calling test.
void make_file(const std::filesystem::path& path, std::string_view content, mode_t permissions) {
  write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), permissions), 0);
}

// The target is stored unchecked and, when relative, resolved from the link's own folder, so a
// target that does not exist gives a dangling link.
void make_link(const std::string& target, const std::filesystem::path& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Links are described as themselves, never as their target: "file-link" has size 0, not the 5
// bytes of "plain", and a dangling link reads without an error.
TEST(ReadMetadata, KindModeAndSizeOfEachObject) {
  TempDir dir;
  make_file(dir / "plain", "hello", 0644);
  make_file(dir / "readonly", "abc", 0444);
  make_file(dir / "script", "#!", 0755);
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::chmod((dir / "folder").c_str(), 0750), 0);
  make_link("plain", dir / "file-link");
  make_link("folder", dir / "folder-link");
  make_link("missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    ObjectKind kind;
    std::uint32_t mode;
    std::uint64_t size;
  };
  // The mode holds the file type bits above the permissions: 0040750 is a folder (0040000) with
  // 0750. The FIFO is created with 0600 but must report mode 0, and only regular files report a
  // size.
  const Case cases[] = {
      {"plain", ObjectKind::RegularFile, 0100644, 5},
      {"readonly", ObjectKind::RegularFile, 0100444, 3},
      {"script", ObjectKind::RegularFile, 0100755, 2},
      {"folder", ObjectKind::Directory, 0040750, 0},
      {"file-link", ObjectKind::Symlink, 0120777, 0},
      {"folder-link", ObjectKind::Symlink, 0120777, 0},
      {"dangling", ObjectKind::Symlink, 0120777, 0},
      {"fifo", ObjectKind::Fifo, 0, 0},
  };
  for (const auto& c : cases) {
    const auto meta = read_metadata(dir / c.name);
    ASSERT_TRUE(meta) << c.name << ": " << meta.error().message();
    EXPECT_EQ(meta->kind, c.kind) << c.name;
    EXPECT_EQ(meta->mode, c.mode) << c.name;
    EXPECT_EQ(meta->size, c.size) << c.name;
  }
}

TEST(ReadMetadata, MissingPathIsTheSystemError) {
  TempDir dir;
  const auto meta = read_metadata(dir / "missing");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "No such file or directory (os error 2)");
}

// From 1970 on the fraction is dropped. Before 1970 the time is cut to 100 ns steps, truncated
// toward zero and lowered by one: -1 s + 500,000,000 ns is -0.5 s, which truncates to 0 and gives
// -1, while exactly -1 s gives -2. The lowest 64-bit value must stay as it is instead of wrapping
// around.
TEST(ArchiveMtime, WholeSecondsWithTheRoundingBefore1970) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t seconds, nanoseconds, archived;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 999'999'999, 0},
      {1, 500'000'000, 1},
      {1'700'000'000, 123, 1'700'000'000},
      {-1, 0, -2},            // exactly one second before 1970
      {-1, 500'000'000, -1},  // half a second before
      {-1, 50, -2},           // below the 100-ns clock: still exactly one second before
      {-1, 100, -1},
      {-2, 999'999'999, -2},
      {-86'400, 0, -86'401},
      {max, 999'999'999, max},
      {min, 0, min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive_mtime(c.seconds, c.nanoseconds), c.archived) << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

// Checks that the same rounding is applied to times that really come from the file system.
TEST(ReadMetadata, ModificationTimeOfTheObjectItself) {
  TempDir dir;
  write_file(dir / "file", "x");
  make_link("file", dir / "link");
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
    std::int64_t archived;
  };
  const Case cases[] = {{1'600'000'000, 900'000'000, 1'600'000'000}, {0, 0, 0}, {-1, 0, -2}, {-1, 500'000'000, -1}};
  for (const auto& c : cases) {
    set_mtime(dir / "file", c.seconds, c.nanoseconds);
    const auto meta = read_metadata(dir / "file");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->mtime, c.archived) << c.seconds << " s " << c.nanoseconds << " ns";
  }
  // A link has a time of its own, which is the one archived.
  set_mtime(dir / "file", 1000);
  // The two times differ on purpose: following the link would return the file's 1000.
  set_mtime(dir / "link", 2000);
  EXPECT_EQ(read_metadata(dir / "link")->mtime, 2000);
}

// A dangling link and a missing path both answer false; neither is an error.
TEST(IsFolderFollowingLinks, FollowsLinksToTheirTarget) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "file", "x");
  make_link("folder", dir / "folder-link");
  make_link("file", dir / "file-link");
  make_link("missing", dir / "dangling");
  const std::pair<const char*, bool> cases[] = {{"folder", true},     {"folder-link", true}, {"file", false},
                                                {"file-link", false}, {"dangling", false},   {"missing", false}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_folder_following_links(dir / name), expected) << name;
}

// The order is that of unsigned bytes, so '.' (0x2E) comes before 'B' (0x42), '_' (0x5F) before
// 'a' (0x61), and 0xC3 and 0xFF come last. A signed comparison would put those two first. The
// entries "." and ".." are not listed, and a name that is not valid UTF-8 comes back unchanged.
TEST(ListFolder, NamesSortedByTheirBytes) {
  TempDir dir;
  for (const char* name : {"a", "B", "_x", "Z", "\xC3\xA9", "\xFF", ".dot"}) write_file(dir / name, "x");
  std::filesystem::create_directory(dir / "sub");
  make_link("a", dir / "link");
  const auto names = list_folder(dir.path());
  ASSERT_TRUE(names) << names.error().message();
  const std::vector<std::string> expected = {".dot", "B", "Z", "_x", "a", "link", "sub", "\xC3\xA9", "\xFF"};
  EXPECT_EQ(*names, expected);
}

// An empty folder is a success with no names, distinct from a folder that cannot be listed.
TEST(ListFolder, EmptyFolderAndFailures) {
  TempDir dir;
  const auto empty = list_folder(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  write_file(dir / "file", "x");
  const std::pair<const char*, const char*> failures[] = {
      {"missing", "No such file or directory (os error 2)"},
      {"file", "Not a directory (os error 20)"},
  };
  for (const auto& [name, message] : failures) {
    const auto names = list_folder(dir / name);
    ASSERT_FALSE(names) << name;
    EXPECT_EQ(names.error().message(), message);
  }
}

TEST(ReadSymlink, TargetExactlyAsStored) {
  TempDir dir;
  for (const std::string target : {"plain", "../up/there", "/absolute/path", "with space", "not\xFFutf8", "a\\b"}) {
    const auto link = dir / "link";
    // Creating a link over an existing name fails, so the one from the previous round goes first.
    std::filesystem::remove(link);
    make_link(target, link);
    // The qualifier is needed: the path argument also brings std::filesystem::read_symlink into
    // the lookup.
    const auto read = platform::read_symlink(link);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, target);
  }
}

TEST(ReadSymlink, NotALinkIsTheSystemError) {
  TempDir dir;
  write_file(dir / "file", "x");
  const auto read = platform::read_symlink(dir / "file");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Invalid argument (os error 22)");
}

// The expected value comes from canonical_path itself, as the temporary folder may lie behind a
// link of its own. Dots, a ".." step and a linked folder must all lead to that one path, while a
// missing file is an error.
TEST(CanonicalPath, SpellingsOfOneFileAgree) {
  TempDir dir;
  write_file(dir / "folder" / "sub" / "file", "x");
  make_link("folder/sub", dir / "shortcut");
  const auto expected = canonical_path(dir / "folder" / "sub" / "file");
  ASSERT_TRUE(expected);
  EXPECT_TRUE(expected->is_absolute());
  for (const auto& spelling : {dir / "folder" / "sub" / ".." / "sub" / "file", dir / "folder" / "." / "sub" / "file",
                               dir / "shortcut" / "file"}) {
    const auto canonical = canonical_path(spelling);
    ASSERT_TRUE(canonical) << spelling;
    EXPECT_EQ(*canonical, *expected) << spelling;
  }
  const auto missing = canonical_path(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelp::platform
