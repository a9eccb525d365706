#include "support/file.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::TempDir;

constexpr std::size_t PAGES = 4;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Maps a file of a few pages, then cuts it to one page behind the mapping's back. A
// small file mapped for sequential reading has all its pages mapped at once.
struct ShrunkMapping {
  explicit ShrunkMapping(Guard guard, Access access = Access::Sequential) {
    const std::size_t page = page_size();
    testing::write_file(dir / "f", ByteVector(PAGES * page, 0xAB));
    auto fd = open_read_only(dir / "f");
    EXPECT_TRUE(fd);
    auto mapped = MappedFile::map(fd->get(), PAGES * page, access, guard);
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
  // Pages mapped up front are taken away by the truncation like the others.
  for (const Access access : {Access::Sequential, Access::Random}) {
    ShrunkMapping shrunk(Guard::Truncation, access);
    EXPECT_FALSE(shrunk.mapping.truncated());
    // The page still in the file keeps its bytes; the lost ones read as zeros.
    EXPECT_EQ(shrunk.sum(), 0xABull * page_size());
    EXPECT_TRUE(shrunk.mapping.truncated());
  }
}

TEST(MappedFile, ThousandsOfGuardedMappingsStayGuarded) {
  // A create run keeps up to 30,000 input mappings open as delta sources; the last
  // of them is guarded like the first, and released guards are used again, whether
  // the mappings were released one by one or all at once.
  TempDir dir;
  testing::write_file(dir / "small", "x");
  auto fd = open_read_only(dir / "small");
  ASSERT_TRUE(fd);
  std::vector<MappedFile> kept;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30000; ++i) {
      auto mapped = MappedFile::map(fd->get(), 1, Access::Random, Guard::Truncation);
      ASSERT_TRUE(mapped);
      kept.push_back(std::move(*mapped));
    }
    ShrunkMapping shrunk(Guard::Truncation);
    EXPECT_NE(shrunk.sum(), 0u);
    EXPECT_TRUE(shrunk.mapping.truncated()) << round;
    if (round == 1) MappedFile::release_all(kept);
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

// Whether any page of [data, data + size) is still mapped.
bool mapped_at(const std::uint8_t* data, std::size_t size) {
  const std::size_t page = page_size();
  std::vector<unsigned char> resident((size + page - 1) / page);
  void* start = const_cast<std::uint8_t*>(data);
  // mincore fails with ENOMEM when part of the range is not mapped.
  for (std::size_t p = 0; p < resident.size(); ++p) {
    if (::mincore(static_cast<std::uint8_t*>(start) + p * page, page, resident.data()) == 0) return true;
  }
  return false;
}

TEST(MappedFile, ReleaseAllUnmapsEveryMappingAndNothingElse) {
  TempDir dir;
  const std::size_t page = page_size();
  const std::vector<std::size_t> sizes = {1, page, 3 * page + 1, 0, 2 * page, 5, (1u << 20) + 1};
  std::vector<MappedFile> mappings;
  std::vector<std::pair<const std::uint8_t*, std::size_t>> ranges;
  // Anonymous pages made between the mappings belong to someone else and stay.
  std::vector<std::pair<void*, std::size_t>> others;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto path = dir / std::to_string(i);
    testing::write_file(path, ByteVector(sizes[i], static_cast<std::uint8_t>(i + 1)));
    auto fd = open_read_only(path);
    ASSERT_TRUE(fd);
    auto mapped = MappedFile::map(fd->get(), sizes[i], i % 2 == 0 ? Access::Sequential : Access::Random,
                                  i % 3 == 0 ? Guard::None : Guard::Truncation);
    ASSERT_TRUE(mapped);
    ranges.emplace_back(mapped->bytes().data(), mapped->size());
    mappings.push_back(std::move(*mapped));
    if (i == 2) {
      void* other = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(other, MAP_FAILED);
      others.emplace_back(other, page);
    }
  }
  MappedFile::release_all(mappings);
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    EXPECT_TRUE(mappings[i].bytes().empty()) << i;
    if (ranges[i].second > 0) {
      EXPECT_FALSE(mapped_at(ranges[i].first, ranges[i].second)) << i;
    }
  }
  for (const auto& [other, size] : others) {
    static_cast<std::uint8_t*>(other)[0] = 1;
    EXPECT_TRUE(mapped_at(static_cast<const std::uint8_t*>(other), size));
    ::munmap(other, size);
  }
  // The guards taken by released mappings serve new ones.
  ShrunkMapping shrunk(Guard::Truncation);
  EXPECT_NE(shrunk.sum(), 0u);
  EXPECT_TRUE(shrunk.mapping.truncated());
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
