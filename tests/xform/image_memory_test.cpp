// The pool of large blocks that JPEG workers keep between images, in this test
// process: blocks are reused and keep what realloc must keep, calloc's are zero
// even when reused, what is kept between images is bounded, and kept blocks give
// way when the address-space limit is reached.
#include "xform/image_memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelp::testing {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;
// What the tests let the pool keep between images.
constexpr std::size_t KEEP = 256 * MIB;

// Whether this build pools; every test that needs it skips otherwise. Pooling
// stays on for the rest of the test program, whose other tests then run on it.
bool pooled() {
  static const bool on = xform::pool_image_memory();
  return on;
}

// `malloc` through a volatile pointer, so that the compiler keeps every call.
void* (*volatile allocate)(std::size_t) = std::malloc;

TEST(ImageMemory, AFreedBlockServesTheNextImage) {
  if (!pooled()) GTEST_SKIP() << "this build keeps the C library's malloc";
  xform::release_image_memory(KEEP);
  auto* first = static_cast<unsigned char*>(allocate(8 * MIB));
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xAB, 8 * MIB);
  std::free(first);
  EXPECT_GE(xform::image_memory_use().kept, 8 * MIB);
  xform::release_image_memory(KEEP);
  auto* again = static_cast<unsigned char*>(allocate(7 * MIB));
  EXPECT_EQ(again, first);
  std::free(again);
  // calloc clears what a reused block held.
  auto* zeroed = static_cast<unsigned char*>(std::calloc(MIB, 6));
  ASSERT_EQ(zeroed, first);
  EXPECT_TRUE(std::all_of(zeroed, zeroed + 6 * MIB, [](unsigned char byte) { return byte == 0; }));
  std::free(zeroed);
  xform::release_image_memory(KEEP);
}

TEST(ImageMemory, ReallocKeepsTheContentAcrossTheThreshold) {
  if (!pooled()) GTEST_SKIP() << "this build keeps the C library's malloc";
  const std::vector<std::size_t> sizes = {
      100, xform::LARGE_BLOCK - 1, xform::LARGE_BLOCK, 3 * MIB, 40 * MIB, 2 * MIB, 1000, 0};
  auto* block = static_cast<unsigned char*>(allocate(16));
  for (std::size_t i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i * 7);
  std::size_t valid = 16;
  for (const std::size_t size : sizes) {
    block = static_cast<unsigned char*>(std::realloc(block, size));
    if (size == 0) break;
    ASSERT_NE(block, nullptr) << size;
    for (std::size_t i = 0; i < std::min<std::size_t>(valid, 16); ++i) {
      ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7)) << size;
    }
    block[size - 1] = 1;  // the whole size is writable
    valid = std::min(valid, size);
  }
  xform::release_image_memory(KEEP);
}

TEST(ImageMemory, WhatIsKeptBetweenImagesIsBounded) {
  if (!pooled()) GTEST_SKIP() << "this build keeps the C library's malloc";
  std::vector<void*> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(allocate(KEEP / 4));
  for (void* block : blocks) {
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, KEEP / 4);
  }
  EXPECT_GE(xform::image_memory_use().in_use, 6 * (KEEP / 4));
  for (void* block : blocks) std::free(block);
  EXPECT_GE(xform::image_memory_use().kept, 6 * (KEEP / 4));
  xform::release_image_memory(KEEP);
  EXPECT_LE(xform::image_memory_use().kept, KEEP);
  EXPECT_EQ(xform::image_memory_use().in_use, 0u);
}

// The pages of the address space this process holds.
std::size_t address_space() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  long pages = 0;
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
  std::fclose(statm);
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A process whose address space is used up by kept blocks still gets what fits
// its limit without them, from the pool or the C library: the kept blocks are
// given back first.
TEST(ImageMemory, KeptBlocksGiveWayToTheAddressSpaceLimit) {
  if (!pooled()) GTEST_SKIP() << "this build keeps the C library's malloc";
  EXPECT_EXIT(
      {
        xform::release_image_memory(KEEP);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = address_space() + 112 * MIB;
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        void* kept[3];
        for (void*& block : kept) {
          block = allocate(36 * MIB);
          if (block == nullptr) std::_Exit(4);
          std::memset(block, 1, 36 * MIB);
        }
        for (void* block : kept) std::free(block);
        void* large = allocate(100 * MIB);
        if (large == nullptr) std::_Exit(5);
        std::free(large);
        // The C library's heap grows past what the kept block leaves.
        for (int i = 0; i < 300; ++i) {
          if (allocate(100 * 1024) == nullptr) std::_Exit(6);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelp::testing
