// Frame headers are read through zstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>

#include "pack_fixture.hpp"
#include "packs/pack_codec.hpp"

namespace kelp::packs {
namespace {

using testing::decompressed;
using testing::random_bytes;
using testing::text_like;

constexpr std::uint64_t MiB = 1 << 20;

TEST(WindowLogFor, CoversTheInputWithinZstdsRange) {
  struct Case {
    std::uint64_t n;
    unsigned log;
  };
  const Case cases[] = {
      {0, 10},
      {1, 10},
      {1024, 10},
      {1025, 11},
      {2048, 11},
      {2049, 12},
      {3 * MiB, 22},
      {8 * MiB, 23},
      {8 * MiB + 1, 24},
      {64 * MiB, 26},
      {64 * MiB + 1, 27},
      {128 * MiB, 27},
      {std::uint64_t{1} << 40, 27},
  };
  for (const Case& c : cases) EXPECT_EQ(window_log_for(c.n), c.log) << "n = " << c.n;
}

// A frame made the documented way by a context of its own, to compare the cached
// contexts against.
ByteVector fresh_frame(int level, Bytes input, std::optional<ZSTD_strategy> strategy,
                       std::optional<unsigned> window_log) {
  const CompressionContext ctx(ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
  if (strategy) ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_strategy, *strategy);
  if (window_log) ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, static_cast<int>(*window_log));
  return testing::compress_with(ctx.get(), input);
}

TEST(LevelCompressors, ReusedContextsGiveTheFramesOfFreshOnes) {
  const ByteVector big = text_like(300'000, 1);
  const ByteVector small = text_like(5'000, 2);
  struct Case {
    int level;
    Bytes input;
    ByteVector expected;
  };
  const Case cases[] = {
      {1, big, fresh_frame(1, big, {}, {})},
      {6, big, fresh_frame(6, big, ZSTD_lazy2, {})},
      {19, big, fresh_frame(19, big, {}, window_log_for(big.size()))},
      // A small input on the context that just took a big one.
      {19, small, fresh_frame(19, small, {}, window_log_for(small.size()))},
      {6, small, fresh_frame(6, small, ZSTD_lazy2, {})},
  };
  // Without this the level-6 case could not tell whether lazy2 is set.
  ASSERT_NE(cases[1].expected, fresh_frame(6, big, {}, {}));

  LevelCompressors compressors;
  ByteVector out;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      ASSERT_TRUE(compressors.compress(c.level, c.input, out));
      EXPECT_EQ(out, c.expected) << "level " << c.level << ", " << c.input.size() << " bytes, round " << round;
    }
  }
}

TEST(LevelCompressors, LetTheWindowCoverTheInputFromLevel19) {
  // Above 8 MiB zstd's own window for these levels no longer covers a pack.
  const ByteVector content(9 * MiB, 0);
  struct Case {
    int level;
    bool covers;
  };
  for (const Case c : {Case{18, false}, Case{19, true}}) {
    ByteVector frame;
    ASSERT_TRUE(thread_compressors().compress(c.level, content, frame));
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.windowSize >= content.size(), c.covers) << "level " << c.level << ": " << header.windowSize;
  }
}

// 32 blocks of random bytes at multiples of 32 KiB, zeros elsewhere: exactly what
// the probe samples in a 1 MiB pack, and compressible as a whole.
ByteVector random_where_sampled(std::size_t n) {
  ByteVector content(n, 0);
  for (std::size_t k = 0; k < 32; ++k) {
    const ByteVector block = random_bytes(8192, k);
    std::copy(block.begin(), block.end(), content.begin() + static_cast<std::ptrdiff_t>(k * 32768));
  }
  return content;
}

TEST(CompressPlainPack, ProbesOnlyPacksOfOneMebibyteOrMore) {
  struct Case {
    std::size_t n;
    PlainPackForm form;
  };
  for (const Case c : {Case{MiB - 1, PlainPackForm::Frame}, Case{MiB, PlainPackForm::StorePlain}}) {
    const ByteVector content = random_where_sampled(c.n);
    const ByteVector untouched = {1, 2, 3};
    ByteVector out = untouched;
    const auto form = compress_plain_pack(content, 3, out);
    ASSERT_TRUE(form) << c.n;
    EXPECT_EQ(*form, c.form) << c.n;
    if (c.form == PlainPackForm::Frame) {
      EXPECT_EQ(decompressed(out, c.n), content);
    } else {
      EXPECT_EQ(out, untouched) << "a pack the probe rejects is not compressed";
    }
  }
}

TEST(CompressPlainPack, StoresLargeRandomPacksWithoutCompressingThem) {
  const ByteVector content = random_bytes(2 * MiB, 7);
  ByteVector out = {9, 9};
  ASSERT_EQ(compress_plain_pack(content, 6, out), PlainPackForm::StorePlain);
  EXPECT_EQ(out, (ByteVector{9, 9}));
}

// `n` random bytes with `zeros` zero bytes from `at` on.
ByteVector random_with_zero_run(std::size_t n, std::size_t at, std::size_t zeros) {
  ByteVector content = random_bytes(n, 5);
  std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(at), zeros, 0);
  return content;
}

// The shortest zero run from `at` that makes the level-`level` frame of
// `random_with_zero_run` exactly `frame_len` bytes long.
std::optional<std::size_t> zeros_for_frame_len(std::size_t frame_len, std::size_t n, std::size_t at, int level) {
  ByteVector out;
  for (std::size_t zeros = 0; at + zeros < n; ++zeros) {
    if (!thread_compressors().compress(level, random_with_zero_run(n, at, zeros), out)) return std::nullopt;
    if (out.size() == frame_len) return zeros;
  }
  return std::nullopt;
}

TEST(CompressPlainPack, KeepsOnlyFramesShorterThanTheContent) {
  // zstd stores a block raw unless compressing it saves a few bytes, so frames just
  // around the content's length come from a raw first block of 128 KiB and a short
  // last block whose zero run saves the rest.
  constexpr std::size_t raw_block = 128 * 1024;
  constexpr std::size_t n = raw_block + 300;
  struct Case {
    std::size_t frame_len;
    PlainPackForm form;
  };
  for (const Case c : {Case{n + 1, PlainPackForm::StorePlain}, Case{n, PlainPackForm::StorePlain},
                       Case{n - 1, PlainPackForm::Frame}}) {
    const auto zeros = zeros_for_frame_len(c.frame_len, n, raw_block, 3);
    ASSERT_TRUE(zeros) << "no content gives a frame of " << c.frame_len;
    const ByteVector content = random_with_zero_run(n, raw_block, *zeros);
    ByteVector out;
    ASSERT_EQ(compress_plain_pack(content, 3, out), c.form) << "frame of " << c.frame_len;
    if (c.form == PlainPackForm::Frame) {
      EXPECT_EQ(out.size(), c.frame_len);
      EXPECT_EQ(decompressed(out, n), content);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(LooksIncompressible, StopsAtTheFirstSampleOfAtMost97Percent) {
  constexpr std::size_t sample = 8192;
  // 7946 bytes is the largest level-1 sample that still counts as shrunk.
  struct Case {
    std::size_t first_sample_frame;
    bool incompressible;
  };
  for (const Case c : {Case{7946, false}, Case{7947, true}}) {
    const auto zeros = zeros_for_frame_len(c.first_sample_frame, sample, 0, 1);
    ASSERT_TRUE(zeros) << "no sample compresses to " << c.first_sample_frame;
    ByteVector content = random_bytes(MiB, 11);
    const ByteVector first = random_with_zero_run(sample, 0, *zeros);
    std::copy(first.begin(), first.end(), content.begin());
    EXPECT_EQ(looks_incompressible(content), c.incompressible) << c.first_sample_frame;
  }
}

TEST(LooksIncompressible, LooksAtAll32Samples) {
  const std::size_t n = 3 * MiB + 96;
  const std::size_t step = n / 32;
  struct Case {
    std::size_t zeros_at;
    std::size_t zeros_len;
    bool incompressible;
  };
  const Case cases[] = {
      {31 * step, 8192, false},        // the last sample
      {31 * step + 8192, 4096, true},  // just after it
      {step - 4096, 4096, true},       // just before the second
      {0, 0, true},
  };
  for (const Case& c : cases) {
    ByteVector content = random_bytes(n, 13);
    std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(c.zeros_at), c.zeros_len, 0);
    EXPECT_EQ(looks_incompressible(content), c.incompressible) << "zeros at " << c.zeros_at;
  }
}

}  // namespace
}  // namespace kelp::packs
