/*
 * Checks how an archive is framed and how its index is compressed, from the outside in. The
 * location tests build whole files, damage the magic or the footer's numbers and compare the exact
 * error text. The reading tests then pass the located range to the decompressor, so a file has to
 * get through locate_index before read_index sees it. The last group calls the size limit, the
 * decompressor and the compressor directly, without an archive around them. Expected messages
 * carry their causes after a newline, as the outcome helper joins them.
 */
#include "archive/container.hpp"

#include <gtest/gtest.h>

#include <zstd.h>

#include <functional>
#include <string>

#include "archive/archive_fixtures.hpp"
#include "archive/index.hpp"
#include "support/text.hpp"
#include "support/zstd.hpp"

namespace kelp::archive {
namespace {

using testing::archive_around;
using testing::assemble_archive;
using testing::outcome;
using testing::random_bytes;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

ByteVector compressed(Bytes content) { return compress_index(content).value(); }

// One frame made with `parameter` set to `value`.
ByteVector frame_with(Bytes content, ZSTD_cParameter parameter, int value) {
  // ZSTD_compress2 is the call that honours parameters set on the context beforehand; the older
  // one-shot calls take a level and ignore them.
  const CompressionContext context(ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(context.get(), parameter, value);
  // ZSTD_compressBound gives the worst-case size, so compression can't run out of room even for
  // random input. The resize below then cuts the buffer to the length actually written.
  ByteVector frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress2(context.get(), frame.data(), frame.size(), content.data(), content.size()));
  return frame;
}

// A frame that does not record its content size, as a streaming writer makes it.
ByteVector frame_without_content_size(Bytes content) { return frame_with(content, ZSTD_c_contentSizeFlag, 0); }

TEST(Footer, HoldsOffsetLengthAndMagic) {
  // Every byte of the two numbers is different, so swapped fields, a wrong byte order or a shifted
  // field would all change the result. The lowest byte comes first: 0x0102030405060708 is written
  // as 8, 7, down to 1.
  const auto footer = encode_footer({0x0102030405060708, 0x1112131415161718});
  const ByteVector expected = {8,    7,    6,    5,    4,    3,    2,    1,    0x18, 0x17, 0x16, 0x15,
                               0x14, 0x13, 0x12, 0x11, 'R',  'A',  'Z',  'E',  'Z',  'E',  'Z',  '2'};
  EXPECT_EQ(ByteVector(footer.begin(), footer.end()), expected);
}

TEST(LocateIndex, FindsTheIndexOfAnArchiveWithoutPacks) {
  const ByteVector file = assemble_archive({}, {});
  const auto where = locate_index(file).value();
  EXPECT_EQ(where.offset, 8u);
  // The 32 bytes that are not index are the 8 of leading magic and the 24 of footer: two 8-byte
  // numbers and the closing magic.
  EXPECT_EQ(where.length, file.size() - 32);
}

TEST(LocateIndex, ThirtyTwoBytesAreTheSmallestArchiveFrame) {
  // An empty index range is acceptable to locate_index, which judges only the frame. Reading the
  // same file fails later, with "incomplete frame".
  const auto where = locate_index(archive_around({})).value();
  EXPECT_EQ(where.offset, 8u);
  EXPECT_EQ(where.length, 0u);
}

TEST(LocateIndex, RejectsFilesWithoutMagicAtBothEnds) {
  const ByteVector valid = assemble_archive({}, {});
  std::vector<std::pair<std::string, ByteVector>> files;
  files.emplace_back("empty", ByteVector{});
  ByteVector short_file(ARCHIVE_MAGIC.begin(), ARCHIVE_MAGIC.end());
  // Magic padded to 23 bytes plus 8 more of magic makes 31, one below the smallest frame. Both
  // ends look right, so only the length can give this file away.
  short_file.resize(23);
  append_bytes(short_file, ARCHIVE_MAGIC);
  files.emplace_back("31 bytes with both magics", short_file);
  // Damages one bit of one magic byte at a time, so a comparison that skipped any of the eight
  // positions at either end would let a file through.
  for (std::size_t i = 0; i < 8; ++i) {
    ByteVector head = valid;
    head[i] ^= 0x01;
    files.emplace_back("leading magic byte " + std::to_string(i), head);
    ByteVector tail = valid;
    tail[tail.size() - 8 + i] ^= 0x80;
    files.emplace_back("trailing magic byte " + std::to_string(i), tail);
  }
  // The footer is looked for at the end of the file, so four extra bytes move the closing magic
  // away from where it is expected.
  ByteVector appended = valid;
  append_bytes(appended, as_bytes("more"));
  files.emplace_back("bytes after the footer", appended);
  for (const auto& [what, file] : files) EXPECT_EQ(outcome(locate_index(file)), "not a kelp archive") << what;
}

TEST(LocateIndex, RejectsFootersThatDoNotEndAtTheFooter) {
  const ByteVector valid = assemble_archive({}, {});
  // A valid footer's offset plus length must equal this position, where the index stops and the
  // footer starts.
  const std::uint64_t index_end = valid.size() - FOOTER_LEN;
  struct Case {
    const char* what;
    IndexLocation where;
  };
  // The third case needs the overflow check: the offset is 2^64 - 10 and the length index_end +
  // 10, so their 64-bit sum wraps to exactly index_end and a plain comparison of the sum would
  // accept it.
  const Case cases[] = {
      {"ends one byte late", {8, index_end - 8 + 1}},
      {"ends one byte early", {8, index_end - 8 - 1}},
      {"sum wraps around to the footer", {~std::uint64_t{0} - 9, index_end + 10}},
      {"both at the maximum", {~std::uint64_t{0}, ~std::uint64_t{0}}},
  };
  for (const Case& c : cases) {
    ByteVector file = valid;
    const auto footer = encode_footer(c.where);
    // Replaces the footer in place. Both magics stay intact and the file keeps its length, so the
    // error can come only from the two numbers.
    std::ranges::copy(footer, file.end() - FOOTER_LEN);
    EXPECT_EQ(outcome(locate_index(file)), "corrupt footer") << c.what;
  }
}

TEST(ReadIndex, ReturnsTheDecompressedIndex) {
  DiskIndex index;
  index.entries = {{"a", 040755, 0, Dir{}}};
  const ByteVector file = assemble_archive(index, {});
  // read_index stops at the decompressed bytes and does not parse them, hence the comparison with
  // the encoded form.
  EXPECT_EQ(read_index(file, locate_index(file).value()).value(), encode_index(index));
}

TEST(ReadIndex, ReportsCorruptFramesWithTheDecoderError) {
  const ByteVector content = random_bytes(5000, 1);
  ByteVector cut = compressed(content);
  cut.pop_back();
  // The content checksum is the last four bytes of a zstd frame. Flipping a bit of the final byte
  // leaves the compressed data whole, so decoding gets to the end and fails only on the
  // comparison.
  ByteVector bad_checksum = frame_with(content, ZSTD_c_checksumFlag, 1);
  bad_checksum.back() ^= 1;
  ByteVector trailing_garbage = compressed(content);
  append_bytes(trailing_garbage, as_bytes("garbage!"));
  struct Case {
    const char* what;
    ByteVector frames;
    std::string expected;
  };
  const Case cases[] = {
      {"cut short by one byte", cut, "corrupt index\nincomplete frame"},
      {"no index bytes at all", {}, "corrupt index\nincomplete frame"},
      {"not zstd", ByteVector(40, 'x'), "corrupt index\nUnknown frame descriptor"},
      {"checksum mismatch", bad_checksum, "corrupt index\nRestored data doesn't match checksum"},
      {"garbage after a frame", trailing_garbage, "corrupt index\nUnknown frame descriptor"},
  };
  for (const Case& c : cases) {
    const ByteVector file = archive_around(c.frames);
    EXPECT_EQ(outcome(read_index(file, locate_index(file).value())), c.expected) << c.what;
  }
}

TEST(ReadIndex, AcceptsConcatenatedFrames) {
  const ByteVector first = random_bytes(3000, 2);
  const ByteVector second = random_bytes(70000, 3);
  ByteVector frames = compressed(first);
  // The second frame has no recorded size, so the decoder can't add up sizes from the headers to
  // learn how much output to expect.
  append_bytes(frames, frame_without_content_size(second));
  const ByteVector file = archive_around(frames);
  ByteVector expected = first;
  append_bytes(expected, second);
  EXPECT_EQ(read_index(file, locate_index(file).value()).value(), expected);
}

// Skippable frames (the metadata extension) decode to nothing wherever they lie;
// one cut short is damage.
TEST(ReadIndex, SkipsSkippableFramesAfterAndBetweenFrames) {
  const ByteVector first = random_bytes(3000, 5);
  const ByteVector second = random_bytes(5000, 6);
  // A skippable frame is a little-endian magic, a 32-bit payload length and that many bytes. A
  // payload of 0 gives a bare 8-byte header, which must be stepped over too.
  const auto skippable = [](std::uint32_t payload) {
    ByteVector frame;
    append_le<std::uint32_t>(frame, 0x184D2A5B);
    append_le(frame, payload);
    frame.resize(frame.size() + payload, 0xAB);
    return frame;
  };
  ByteVector after = compressed(first);
  append_bytes(after, skippable(100));
  append_bytes(after, skippable(0));
  ByteVector between = compressed(first);
  append_bytes(between, skippable(100));
  append_bytes(between, compressed(second));
  ByteVector both = first;
  append_bytes(both, second);
  ByteVector cut = compressed(first);
  append_bytes(cut, skippable(100));
  // The header still promises 100 bytes while 99 follow.
  cut.pop_back();
  struct Case {
    const char* what;
    ByteVector frames;
    std::string expected;
  };
  const Case cases[] = {
      {"after the frame", after, "ok"},
      {"between frames", between, "ok"},
      {"cut short", cut, "corrupt index\nincomplete frame"},
  };
  for (const Case& c : cases) {
    const ByteVector file = archive_around(c.frames);
    const auto index = read_index(file, locate_index(file).value());
    EXPECT_EQ(outcome(index), c.expected) << c.what;
  }
  // The table above compares only success or the error. These checks show that the skipped
  // payloads add nothing to the output.
  const ByteVector after_file = archive_around(after);
  EXPECT_EQ(read_index(after_file, locate_index(after_file).value()).value(), first);
  const ByteVector between_file = archive_around(between);
  EXPECT_EQ(read_index(between_file, locate_index(between_file).value()).value(), both);
}

TEST(IndexSizeLimit, IsTwoHundredFiftySixTimesTheFileWithinBounds) {
  const std::uint64_t max = ~std::uint64_t{0};
  // The limit is 256 times the file length, with lengths below 1 MiB counted as 1 MiB. Near the
  // top, (2^56 - 1) * 256 is 2^64 - 256, or max - 255, and still fits; 2^56 * 256 would be 2^64,
  // so the result stays at max.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 256 * MiB},
      {32, 256 * MiB},
      {MiB, 256 * MiB},
      {MiB + 1, 256 * MiB + 256},
      {2 * MiB, 512 * MiB},
      {(std::uint64_t{1} << 56) - 1, max - 255},
      {std::uint64_t{1} << 56, max},
      {max, max},
  };
  for (const auto& [length, limit] : cases) EXPECT_EQ(index_size_limit(length), limit) << length;
}

TEST(DecompressIndex, AcceptsExactlyTheLimitAndRejectsOneByteMore) {
  // Sizes around the decoder's first output buffer and its growth steps, in frames
  // with and without a recorded content size.
  const std::function<ByteVector(Bytes)> makers[] = {compressed, frame_without_content_size};
  for (const std::uint64_t size : std::initializer_list<std::uint64_t>{1, 65535, 65536, 65537, 300000, MiB}) {
    // Zeros compress to a tiny frame, so the limit is seen to apply to the output and not to the
    // input's length.
    const ByteVector content(size, 0);
    for (const auto& make : makers) {
      const ByteVector frame = make(content);
      EXPECT_EQ(decompress_index(frame, size).value(), content) << size;
      EXPECT_EQ(outcome(decompress_index(frame, size - 1)),
                "index larger than " + human_size(size - 1) + ": corrupt archive")
          << size;
    }
  }
  EXPECT_EQ(outcome(decompress_index(compressed(ByteVector(1025, 0)), 1024)),
            "index larger than 1.00 KiB: corrupt archive");
  // Empty content still makes a real frame, and its zero bytes of output fit a limit of zero.
  EXPECT_EQ(decompress_index(compressed({}), 0).value(), ByteVector{});
}

TEST(DecompressIndex, CountsEveryFrameAgainstTheLimit) {
  const ByteVector half(40000, 7);
  // Each half alone is far below both limits, so only a running total over the frames can reject
  // 79999 while accepting 80000.
  ByteVector frames = compressed(half);
  append_bytes(frames, compressed(half));
  EXPECT_EQ(decompress_index(frames, 80000).value().size(), 80000u);
  EXPECT_EQ(outcome(decompress_index(frames, 79999)), "index larger than 78.12 KiB: corrupt archive");
}

TEST(CompressIndex, WritesOneFrameRecordingItsContentSize) {
  const ByteVector content = random_bytes(100000, 4);
  const ByteVector frame = compressed(content);
  // The first frame's length equals the whole buffer, which rules out a second frame or stray
  // bytes after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  // For a frame without a recorded size zstd returns a special marker value, which would not equal
  // the content's size.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), content.size());
  ByteVector round_trip(content.size());
  EXPECT_EQ(ZSTD_decompress(round_trip.data(), round_trip.size(), frame.data(), frame.size()), content.size());
  EXPECT_EQ(round_trip, content);
}

}  // namespace
}  // namespace kelp::archive
