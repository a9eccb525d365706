#include "support/append_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/file.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::TempDir;

ByteVector pattern(std::size_t n, std::uint8_t seed) {
  ByteVector bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4093);
  return bytes;
}

struct Case {
  const char* name;
  std::uint64_t start;  // bytes the file holds before the writer starts
  std::vector<std::size_t> appends;
};

// Whether the file system under `dir` takes direct writes: a writer that starts at
// 0 still writes directly after a whole block.
bool takes_direct_writes(const std::filesystem::path& dir) {
  const auto path = dir / "probe";
  testing::write_file(path, "");
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  AppendWriter writer(fd.get(), 0);
  const bool wrote = static_cast<bool>(writer.append(pattern(4096, 9)));
  std::filesystem::remove(path);
  return wrote && writer.direct();
}

// After every append, a second descriptor reads exactly what was appended so far:
// readers of the archive see a pack as soon as its write returns. Wherever the
// writer starts, whole blocks go direct when the file system takes them.
void check_appends(const std::filesystem::path& dir, const Case& c) {
  SCOPED_TRACE(c.name);
  const auto path = dir / c.name;
  ByteVector expected = pattern(c.start, 1);
  testing::write_file(path, expected);
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  const bool direct = takes_direct_writes(dir);
  {
    AppendWriter writer(fd.get(), c.start);
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      const ByteVector bytes = pattern(c.appends[i], static_cast<std::uint8_t>(i + 2));
      ASSERT_TRUE(writer.append(bytes));
      append_bytes(expected, bytes);
      EXPECT_EQ(writer.end(), expected.size());
      EXPECT_EQ(testing::read_file(path), expected) << "after append " << i;
    }
    EXPECT_EQ(writer.direct(), direct);
  }
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL), flags) << "the descriptor's flags come back";
}

const std::vector<Case> CASES = {
    {"nothing", 0, {0, 0}},
    {"small pieces", 0, {8, 1, 4087, 4096, 4097, 3}},
    {"whole blocks", 0, {4096, 8192, 4096}},
    {"larger than the stage", 0, {(9u << 20) + 123, 5, (17u << 20) + 4095}},
    {"after an unaligned start", 4100, {4096, 70000, 1}},
    {"after an aligned start", 8192, {100, (8u << 20) + 1}},
    {"inside the first block", 1, {4094, 1, 4096, 2}},
    {"one byte short of a block", 4095, {1, 4096, 5}},
    {"head cut across appends", 5000, {10, 20, 3000, 70000}},
    {"head and more in one append", 12345, {(9u << 20) + 7}},
    {"many appends after an unaligned start", 4097,
     {1, 7, 4095, 4096, 4097, 100, (8u << 20) - 3, 9, 65536, 3, 8191, 1, (1u << 20) + 5, 0, 4096, 17}},
};

TEST(AppendWriter, FileHoldsEveryByteAfterEachAppend) {
  const TempDir dir;
  for (const Case& c : CASES) check_appends(dir.path(), c);
}

// tmpfs may refuse direct I/O: the writer then writes through the page cache, and
// the bytes are the same.
TEST(AppendWriter, FileSystemWithoutDirectWrites) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const auto dir = std::filesystem::path("/dev/shm") / ("kelp-append-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : CASES) check_appends(dir, c);
  std::filesystem::remove_all(dir);
}

TEST(AppendWriter, FailedWriteIsReported) {
  const TempDir dir;
  testing::write_file(dir / "f", "");
  const UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  AppendWriter writer(fd.get(), 0);
  for (const std::size_t n : {std::size_t{10}, std::size_t{1} << 20}) {
    const auto wrote = writer.append(pattern(n, 3));
    ASSERT_FALSE(wrote);
    EXPECT_NE(wrote.error().message().find("Bad file descriptor"), std::string::npos) << wrote.error().message();
  }
}

// A full device: the direct write stops short and the rest must not pass for written.
TEST(AppendWriter, FullDeviceIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  AppendWriter writer(fd.get(), 0);
  EXPECT_FALSE(writer.append(pattern(3u << 20, 4)));
}

}  // namespace
}  // namespace kelp
