/*
 * Checks the calls that create, reopen and sync an archive file against real files in a temporary
 * directory. Creating gives a descriptor for reading and writing on an emptied file, and reopening
 * gives a second one that only reads. Failed creation and sync carry the system's error text,
 * while a failed reopen still yields a usable descriptor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "testing/testing.hpp"

namespace kelp::platform {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ArchiveFile, CreatedEmptyForReadingAndWriting) {
  TempDir dir;
  write_file(dir / "archive", "an older archive");
  const auto fd = create_archive_file(dir / "archive");
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(file_size(fd->get()).value(), 0u);
  // Writing at offset 8 of an empty file leaves a gap before the data, so both calls have to
  // honour the offset.
  ASSERT_TRUE(write_all_at(fd->get(), as_bytes("packs"), 8));
  ByteVector back(5);
  ASSERT_TRUE(read_exact_at(fd->get(), back, 8));
  EXPECT_EQ(back, ByteVector(as_bytes("packs").begin(), as_bytes("packs").end()));
  ASSERT_TRUE(sync_file(fd->get()));
}

TEST(ArchiveFile, CreationFailureIsTheSystemError) {
  TempDir dir;
  const auto fd = create_archive_file(dir / "missing" / "archive");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "No such file or directory (os error 2)");
}

TEST(ReopenReadOnly, SeesWhatTheFirstDescriptorWrote) {
  TempDir dir;
  const auto writer = create_archive_file(dir / "archive");
  ASSERT_TRUE(writer);
  const UniqueFd reader = reopen_read_only(dir / "archive");
  ASSERT_TRUE(reader.valid());
  ASSERT_TRUE(write_all_at(writer->get(), as_bytes("written later"), 0));
  ByteVector back(13);
  ASSERT_TRUE(read_exact_at(reader.get(), back, 0));
  EXPECT_EQ(std::string(back.begin(), back.end()), "written later");
  // The second descriptor must refuse writes.
  EXPECT_FALSE(write_all_at(reader.get(), as_bytes("x"), 0));
}

TEST(ReopenReadOnly, FallsBackToTheNullDevice) {
  TempDir dir;
  const UniqueFd reader = reopen_read_only(dir / "missing");
  ASSERT_TRUE(reader.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(reader.get(), &st), 0);
  // The null device is a character device, and reading it gives end of file at once.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  std::uint8_t byte = 0;
  EXPECT_EQ(::pread(reader.get(), &byte, 1, 0), 0);
}

TEST(SyncFile, FailureIsTheSystemError) {
  const auto synced = sync_file(-1);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace kelp::platform
