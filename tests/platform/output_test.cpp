/*
 * Tests the writing half of the platform layer: making folders, creating, opening and finishing
 * files, and making or removing links. The tests check both the returned Result and what is left
 * on disk, so that a refused call is also seen to have changed nothing. Several use a second
 * TempDir as the outside world, whose files must survive when a name in the first one is a link to
 * them. Files are written through the descriptor that create_file or open_file returns, and
 * finish_file then sets mode and time on such a descriptor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/platform.hpp"
#include "platform/platform_testing.hpp"
#include "testing/testing.hpp"

namespace kelp::platform {
namespace {

using testing::read_file;
using testing::set_times;
using testing::status_of;
using testing::TempDir;
using testing::write_file;

constexpr const char* FILE_EXISTS = "File exists (os error 17)";
constexpr const char* NO_SUCH_FILE = "No such file or directory (os error 2)";

void make_link(const std::filesystem::path& target, const std::filesystem::path& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Checks both levels of an error: the message names the operation and the path, and the list of
// causes holds the system's reason as its single entry. The first assertion must stay fatal, since
// error() is only meaningful on a failed result.
template <class T>
void expect_failure(const Result<T>& result, const std::string& message, const std::string& cause) {
  ASSERT_FALSE(result) << message;
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{cause}) << message;
}

// Builds the string from the byte range, so zero bytes are kept and count in comparisons.
std::string text_of(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

// The second call must succeed and leave the folder's content alone.
TEST(MakeFolder, CreatesOneFolderAndAcceptsAnExistingOne) {
  TempDir dir;
  ASSERT_TRUE(make_folder(dir / "new"));
  EXPECT_TRUE(S_ISDIR(status_of(dir / "new").st_mode));
  write_file(dir / "new" / "kept", "x");
  ASSERT_TRUE(make_folder(dir / "new"));
  EXPECT_EQ(text_of(dir / "new" / "kept"), "x");
}

// A link is refused even though it leads to a real folder; accepting it would let later writes
// land wherever the link points. Only the last path component is created, so a missing parent is
// an error here.
TEST(MakeFolder, RefusesWhatStandsThereAsSomethingElse) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  make_link("real", dir / "folder-link");
  write_file(dir / "file", "x");
  const std::pair<const char*, const char*> cases[] = {
      {"folder-link", FILE_EXISTS},
      {"file", FILE_EXISTS},
      {"missing/child", NO_SUCH_FILE},
  };
  for (const auto& [name, cause] : cases) {
    const auto path = dir / name;
    expect_failure(make_folder(path), "mkdir " + path.string(), cause);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "folder-link"));
}

// Folders that already exist are accepted, but a regular file in the middle of the path makes the
// call fail.
TEST(MakeFolders, CreatesMissingParents) {
  TempDir dir;
  ASSERT_TRUE(make_folders(dir / "a" / "b" / "c"));
  EXPECT_TRUE(S_ISDIR(status_of(dir / "a" / "b" / "c").st_mode));
  ASSERT_TRUE(make_folders(dir / "a" / "b"));
  write_file(dir / "file", "x");
  EXPECT_FALSE(make_folders(dir / "file" / "below"));
}

// The file has its full length at once, and all of it reads as zeros, with nothing left of longer
// old content. Writing 2 bytes at offset 3 then ends exactly at length 5.
TEST(CreateFile, CreatesOrTruncatesToTheGivenLength) {
  TempDir dir;
  write_file(dir / "longer", "old content that is longer");
  write_file(dir / "empty", "");
  for (const char* name : {"new", "longer", "empty"}) {
    const auto fd = create_file(dir / name, 5);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(read_file(dir / name), ByteVector(5, 0)) << name;
    ASSERT_TRUE(write_all_at(fd->get(), as_bytes("ab"), 3));
    // The explicit length is needed, as the literal would otherwise end at its first zero byte.
    EXPECT_EQ(text_of(dir / name), std::string("\0\0\0ab", 5)) << name;
  }
  write_file(dir / "emptied", "old");
  for (const char* name : {"new-empty", "emptied"}) {
    ASSERT_TRUE(create_file(dir / name, 0)) << name;
    EXPECT_TRUE(read_file(dir / name).empty()) << name;
  }
}

// Only the last 3 bytes of a 1 GiB file are written, so the length must be the full size while
// hardly any disk space is taken.
TEST(CreateFile, LeavesTheUnwrittenRangeAsAHole) {
  TempDir dir;
  constexpr std::uint64_t size = 1ull << 30;
  const auto fd = create_file(dir / "sparse", size);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all_at(fd->get(), as_bytes("end"), size - 3));
  const auto st = status_of(dir / "sparse");
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system; less than 1
  // MiB may be allocated.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// Writing through the first link would overwrite "victim", and through the dangling one would
// create "not-there" outside the folder. Both names must end up as regular files of their own.
TEST(CreateFile, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "victim", "precious");
  make_link(outside / "victim", dir / "to-file");
  make_link(outside / "not-there", dir / "dangling");
  for (const char* name : {"to-file", "dangling"}) {
    const auto fd = create_file(dir / name, 3);
    ASSERT_TRUE(fd) << name << ": " << fd.error().message();
    ASSERT_TRUE(write_all_at(fd->get(), as_bytes("new"), 0));
    EXPECT_TRUE(S_ISREG(status_of(dir / name).st_mode)) << name;
    EXPECT_EQ(text_of(dir / name), "new") << name;
  }
  EXPECT_EQ(text_of(outside / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(outside / "not-there"));
}

// Truncating a hard link in place would destroy the content under its other name too. A link count
// of 1 shows that the name now belongs to a new file.
TEST(CreateFile, ReplacesHardLinksAndSpecialFilesInsteadOfWritingThroughThem) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "victim", "precious");
  ASSERT_EQ(::link((outside / "victim").c_str(), (dir / "hard-link").c_str()), 0);
  // A FIFO without a reader would block a plain open for writing forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  for (const char* name : {"hard-link", "fifo"}) {
    const auto fd = create_file(dir / name, 3);
    ASSERT_TRUE(fd) << name << ": " << fd.error().message();
    ASSERT_TRUE(write_all_at(fd->get(), as_bytes("new"), 0));
    const struct stat st = status_of(dir / name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_EQ(text_of(dir / name), "new") << name;
  }
  EXPECT_EQ(text_of(outside / "victim"), "precious");
}

// The file to keep is recognised by its identity, not by its path, so its second hard link is
// refused as well instead of being replaced. Other names can still be created with the same
// identity passed in.
TEST(CreateFile, NeverTruncatesTheFileToKeep) {
  TempDir dir;
  write_file(dir / "archive", "archive bytes");
  ASSERT_EQ(::link((dir / "archive").c_str(), (dir / "hard-link").c_str()), 0);
  const auto keep = identity_at(dir / "archive");
  for (const char* name : {"archive", "hard-link"}) {
    const auto path = dir / name;
    expect_failure(create_file(path, 1, keep), "create " + path.string(), "the archive being extracted");
  }
  EXPECT_EQ(text_of(dir / "archive"), "archive bytes");
  EXPECT_TRUE(create_file(dir / "other", 1, keep));
}

// Unlike links and FIFOs, a folder in the way is not replaced.
TEST(CreateFile, FailureNamesThePath) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  const std::pair<const char*, const char*> cases[] = {
      {"missing/file", NO_SUCH_FILE},
      {"folder", "Is a directory (os error 21)"},
  };
  for (const auto& [name, cause] : cases) {
    const auto path = dir / name;
    expect_failure(create_file(path, 1), "create " + path.string(), cause);
  }
}

// Two bytes at offset 2 replace "cd" and leave the rest, including the length, as it was.
TEST(OpenFile, OpensForWritingWithoutTruncating) {
  TempDir dir;
  write_file(dir / "file", "abcdef");
  const auto fd = open_file(dir / "file");
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(write_all_at(fd->get(), as_bytes("XY"), 2));
  EXPECT_EQ(text_of(dir / "file"), "abXYef");
}

// Error 40 (ELOOP) is what Linux reports when an open that must not follow links meets one as the
// last component.
TEST(OpenFile, RefusesALinkAndAMissingFile) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "victim", "precious");
  make_link(outside / "victim", dir / "link");
  const std::pair<const char*, const char*> cases[] = {
      {"link", "Too many levels of symbolic links (os error 40)"},
      {"missing", NO_SUCH_FILE},
  };
  for (const auto& [name, cause] : cases) {
    const auto path = dir / name;
    expect_failure(open_file(path), "open " + path.string(), cause);
  }
  EXPECT_EQ(text_of(outside / "victim"), "precious");
}

// Modification times that cannot be applied, here -1 and one past the range, are skipped without
// an error: the permissions are still set and the earlier time stays. The access time must not
// change in any case.
TEST(FinishFile, AppliesPermissionsAndModificationTime) {
  constexpr std::int64_t earlier = 123'456;
  constexpr std::int64_t accessed = 1'000;
  // The largest time whose 100-ns count since 1601 fits in 64 bits, plus one.
  constexpr std::int64_t beyond_range = 910'692'730'086;
  struct Case {
    std::uint32_t mode;
    std::int64_t mtime;
    mode_t permissions;
    std::optional<std::int64_t> applied;  // nothing: the earlier time stays
  };
  // The range ends where (2^63 - 1) / 10,000,000 = 922,337,203,685 whole seconds since 1601, less
  // the 11,644,473,600 up to 1970, leave 910,692,730,085; beyond_range is one more.
  const Case cases[] = {
      {0100644, 0, 0644, 0},
      {0100444, 1'700'000'000, 0444, 1'700'000'000},
      {0100755, -1, 0755, std::nullopt},
      {0104755, 5, 04755, 5},  // set-user-id, set-group-id and sticky are kept
      {0102750, 5, 02750, 5},
      {0101777, 5, 01777, 5},
      {0100600, beyond_range, 0600, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "file";
    // Each case needs a new file: the 0444 left by an earlier one would stop an ordinary user from
    // opening it for writing.
    std::filesystem::remove(path);
    write_file(path, "x");
    // Access time first, then modification time. This comes after the write, which would itself
    // update the modification time.
    set_times(path, {accessed, 0}, {earlier, 0});
    const auto fd = open_file(path);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(finish_file(fd->get(), c.mode, c.mtime)) << c.mode;
    const auto st = status_of(path);
    // The mask drops the file type bits, which st_mode holds as well, and keeps the three special
    // bits above the permissions.
    EXPECT_EQ(st.st_mode & 07777, c.permissions) << std::oct << c.mode;
    EXPECT_EQ(st.st_mtim.tv_sec, c.applied.value_or(earlier)) << c.mtime;
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << c.mtime;
    EXPECT_EQ(st.st_atim.tv_sec, accessed) << c.mtime;
  }
}

// No file can have descriptor -1, so the first system call on it fails with EBADF.
TEST(FinishFile, PermissionFailureIsTheSystemError) {
  const auto finished = finish_file(-1, 0100644, 0);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "Bad file descriptor (os error 9)");
}

// A dangling link counts as a link, and a missing path is simply false. The qualifier in the call
// avoids a clash with std::filesystem::is_symlink, which the path argument also brings in.
TEST(IsSymlink, OnlyTheObjectItselfCounts) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  make_link("file", dir / "link");
  make_link("missing", dir / "dangling");
  const std::pair<const char*, bool> cases[] = {
      {"link", true}, {"dangling", true}, {"file", false}, {"folder", false}, {"missing", false}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(platform::is_symlink(dir / name), expected) << name;
}

// Removing a link leaves its target. The calls on the folder and on the missing name must pass
// quietly, without an exception.
TEST(RemoveFile, RemovesFilesAndLinksButNotFolders) {
  TempDir dir;
  write_file(dir / "file", "x");
  write_file(dir / "target", "kept");
  make_link("target", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"file", "link", "folder", "missing"}) remove_file(dir / name);
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(text_of(dir / "target"), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

// The target is neither resolved nor checked nor rewritten: ".." steps, a missing target and a
// backslash all read back unchanged. The old link is removed first because an existing name is an
// error.
TEST(CreateSymlink, StoresTheTargetAsGiven) {
  TempDir dir;
  for (const std::string target : {"../relative/target", "/absolute", "missing", "a\\b"}) {
    const auto link = dir / "link";
    std::filesystem::remove(link);
    ASSERT_TRUE(platform::create_symlink(target, link)) << target;
    EXPECT_EQ(platform::read_symlink(link).value(), target);
  }
}

// The explicit length 10 keeps the zero byte inside the second target. Passed on as a C string it
// would be cut to "nul", so it must be refused, and with its own error although the name is taken
// too.
TEST(CreateSymlink, FailuresAreTheSystemError) {
  TempDir dir;
  write_file(dir / "taken", "x");
  const std::pair<std::string, const char*> cases[] = {
      {"target", FILE_EXISTS},
      {std::string("nul\0inside", 10), "Invalid argument (os error 22)"},
  };
  for (const auto& [target, message] : cases) {
    const auto created = platform::create_symlink(target, dir / "taken");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), message);
  }
  EXPECT_EQ(text_of(dir / "taken"), "x");
}

}  // namespace
}  // namespace kelp::platform
