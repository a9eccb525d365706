#include "support/file.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::TempDir;

constexpr std::size_t PAGES = 4;

// Maps a file of a few pages, then cuts it to one page behind the mapping's back.
struct ShrunkMapping {
  explicit ShrunkMapping(Guard guard) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    testing::write_file(dir / "f", ByteVector(PAGES * page, 0xAB));
    auto fd = open_read_only(dir / "f");
    EXPECT_TRUE(fd);
    auto mapped = MappedFile::map(fd->get(), PAGES * page, Access::Sequential, guard);
    EXPECT_TRUE(mapped);
    mapping = std::move(*mapped);
    EXPECT_EQ(::truncate((dir / "f").c_str(), static_cast<off_t>(page)), 0);
  }
  std::uint64_t sum() const {
    std::uint64_t total = 0;
    for (const std::uint8_t byte : mapping.bytes()) total += byte;
    return total;
  }
  TempDir dir;
  MappedFile mapping;
};

TEST(MappedFile, GuardedMappingSurvivesTruncation) {
  ShrunkMapping shrunk(Guard::Truncation);
  EXPECT_FALSE(shrunk.mapping.truncated());
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The page still in the file keeps its bytes; the lost ones read as zeros.
  EXPECT_EQ(shrunk.sum(), 0xABull * page);
  EXPECT_TRUE(shrunk.mapping.truncated());
}

TEST(MappedFile, ThousandsOfGuardedMappingsStayGuarded) {
  // A create run keeps up to 30,000 input mappings open as delta sources; the last
  // of them is guarded like the first, and released guards are used again.
  TempDir dir;
  testing::write_file(dir / "small", "x");
  auto fd = open_read_only(dir / "small");
  ASSERT_TRUE(fd);
  std::vector<MappedFile> kept;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 30000; ++i) {
      auto mapped = MappedFile::map(fd->get(), 1, Access::Random, Guard::Truncation);
      ASSERT_TRUE(mapped);
      kept.push_back(std::move(*mapped));
    }
    ShrunkMapping shrunk(Guard::Truncation);
    EXPECT_NE(shrunk.sum(), 0u);
    EXPECT_TRUE(shrunk.mapping.truncated()) << round;
    kept.clear();
  }
}

TEST(MappedFile, UnguardedReadsPastTheEndStillFault) {
  // Guarded mappings must not swallow faults anywhere else.
  ShrunkMapping guarded(Guard::Truncation);
  EXPECT_EXIT(
      {
        ShrunkMapping unguarded(Guard::None);
        std::_Exit(unguarded.sum() == 0 ? 0 : 1);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

TEST(MappedFile, EmptyFileHasNoMapping) {
  TempDir dir;
  testing::write_file(dir / "empty", "");
  auto fd = open_read_only(dir / "empty");
  ASSERT_TRUE(fd);
  auto mapped = MappedFile::map(fd->get(), 0, Access::Random, Guard::Truncation);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->bytes().empty());
  EXPECT_FALSE(mapped->truncated());
}

}  // namespace
}  // namespace kelp
