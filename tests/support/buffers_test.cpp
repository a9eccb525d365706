// Byte buffers and gathered writes: the pieces whose mistakes would corrupt data
// without failing loudly.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/bytes.hpp"
#include "support/file.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::TempDir;

constexpr std::size_t MIB = std::size_t{1} << 20;

TEST(ByteVector, KeepsItsBytesAcrossHugePageSizesAndReuse) {
  // Sizes below, at and across the 2 MiB line, each filled, grown, freed and made
  // again, so that recycled memory is read back through the vector's contract.
  for (const std::size_t n : {std::size_t{1}, 2 * MIB - 1, 2 * MIB, 2 * MIB + 1, 9 * MIB + 7}) {
    for (int round = 0; round < 3; ++round) {
      ByteVector buffer = testing::random_bytes(n, static_cast<std::uint64_t>(n + round));
      const ByteVector copy = buffer;
      buffer.resize(n + MIB, 0x5A);
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), buffer.begin())) << n;
      EXPECT_EQ(buffer.back(), 0x5A) << n;
      const ByteVector zeros(n, 0);
      EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b == 0; })) << n;
    }
  }
}

TEST(WriteAllAt, WritesGatheredPartsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
  };
  // More parts than one system call takes (IOV_MAX is 1024 on Linux), empty parts,
  // and one part large enough for a partial write on some file systems.
  std::vector<std::size_t> many(3000, 7);
  many[10] = 0;
  many[1500] = 0;
  const Case cases[] = {
      {"one part", {100}},
      {"empty parts between", {0, 5, 0, 0, 9, 0}},
      {"more parts than IOV_MAX", many},
      {"large parts", {3 * MIB, 1, 5 * MIB}},
      {"nothing", {}},
  };
  for (const Case& test : cases) {
    TempDir dir;
    std::vector<ByteVector> buffers;
    ByteVector expected(11, 0);
    std::uint64_t seed = 1;
    for (const std::size_t length : test.lengths) {
      buffers.push_back(testing::random_bytes(length, seed++));
      append_bytes(expected, buffers.back());
    }
    std::vector<Bytes> parts(buffers.begin(), buffers.end());
    const UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(write_all_at(fd.get(), parts, 11)) << test.name;
    const ByteVector written = testing::read_file(dir / "f");
    if (test.lengths.empty()) {
      EXPECT_TRUE(written.empty()) << test.name;
    } else {
      EXPECT_EQ(written, expected) << test.name;
    }
  }
}

}  // namespace
}  // namespace kelp
