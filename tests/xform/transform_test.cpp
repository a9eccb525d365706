// Transforming one file: the transform is chosen by the content's first bytes
// and the selection, the JPEG saving rule holds to the byte, a kept result always
// decodes back, and files that cannot be read or are too large are declined.
#include "xform/transform.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/archive.hpp"
#include "jpeg_samples.hpp"
#include "xform/container_fixtures.hpp"
#include "testing/testing.hpp"
#include "xform/jpeg.hpp"
#include "xform/xform_decoder.hpp"

namespace kelp::testing {
namespace {

const xform::LooseMatcher NO_LOOSE_FILES;
const xform::Recompress ALL = {.jpeg = true, .zip = true, .gz = true, .png = true};

TEST(LooseMatcher, KnowsTheLengthsAndChecksumsOfLooseFiles) {
  const ByteVector text = read_file("/usr/share/common-licenses/GPL-3");
  const xform::LooseMatcher loose({{5, 9}, {text.size(), crc_of(text)}, {5, 9}, {1, 2}});
  EXPECT_FALSE(loose.empty());
  EXPECT_TRUE(loose.contains(5, 9));
  EXPECT_TRUE(loose.contains(1, 2));
  EXPECT_FALSE(loose.contains(5, 2));
  EXPECT_TRUE(loose.contains(text.size(), crc_of(text)));
  EXPECT_FALSE(loose.contains(text.size() - 1, crc_of(Bytes(text).first(text.size() - 1))));
  EXPECT_TRUE(NO_LOOSE_FILES.empty());
  EXPECT_FALSE(NO_LOOSE_FILES.contains(text.size(), crc_of(text)));
}

// A job on its own holds at most TRANSFORM_MEMORY_MAX at once; what it gives back
// it may take again, and once a take fails it stays stopped.
TEST(CappedMemory, HoldsAtMostWhatAJobMay) {
  xform::CappedMemory memory;
  EXPECT_TRUE(memory.take(xform::TRANSFORM_MEMORY_MAX - 10));
  memory.give_back(100);
  EXPECT_TRUE(memory.take(110));
  EXPECT_FALSE(memory.stopped());
  EXPECT_FALSE(memory.take(1));
  EXPECT_TRUE(memory.stopped());
  memory.give_back(1000);
  EXPECT_FALSE(memory.take(1)) << "a stopped job stays stopped";
}

// Expects `result` to decode to exactly `original`.
void expect_decodes_to(const xform::XformResult& result, Bytes original) {
  ByteVector out;
  xform::XformDecoder decoder(result.kind, original.size(), blake3(original), [&](Bytes bytes) -> Result<void> {
    append_bytes(out, bytes);
    return {};
  });
  ASSERT_TRUE(decoder.push(result.bytes));
  ASSERT_TRUE(decoder.finish());
  EXPECT_TRUE(std::ranges::equal(out, original));
}

// A gzip'd tar of two licence texts.
ByteVector tar_gz() {
  const TempDir folder;
  EXPECT_TRUE(shell(folder.path(), "tar -cf - -C /usr/share/common-licenses GPL-3 Apache-2.0 | gzip -9 > a.tgz"));
  return read_file(folder / "a.tgz");
}

TEST(TransformContent, ChosenByContentAndSelection) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const ByteVector& jpeg = jpeg_samples().at(1).bytes;
  const ByteVector gzip = tar_gz();
  const ByteVector text = read_file("/usr/share/common-licenses/GPL-3");
  ByteVector fake_jpeg = gzip;  // a start marker, then anything but a JPEG
  fake_jpeg.insert(fake_jpeg.begin(), {0xFF, 0xD8, 0xFF});
  struct Case {
    const char* name;
    Bytes content;
    xform::Recompress recompress;
    std::optional<archive::XformKind> kind;
  };
  const Case cases[] = {
      {"jpeg", jpeg, ALL, archive::XformKind::Jpeg},
      {"jpeg without jpeg", jpeg, {.zip = true, .gz = true, .png = true}, std::nullopt},
      {"gzip", gzip, {.gz = true}, archive::XformKind::Deflate},
      {"gzip without gz", gzip, {.jpeg = true, .zip = true, .png = true}, std::nullopt},
      {"start marker before gzip", fake_jpeg, ALL, std::nullopt},
      {"text", text, ALL, std::nullopt},
      {"empty", {}, ALL, std::nullopt},
  };
  for (const Case& c : cases) {
    xform::CappedMemory memory;
    const auto result = xform::transform_content(c.content, c.recompress, NO_LOOSE_FILES, memory);
    ASSERT_EQ(result.has_value(), c.kind.has_value()) << c.name;
    if (!result) continue;
    EXPECT_EQ(result->kind, *c.kind) << c.name;
    expect_decodes_to(*result, c.content);
  }
}

TEST(TransformContent, JpegResultsHaveNoSegments) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  for (const JpegSample& sample : jpeg_samples()) {
    xform::CappedMemory memory;
    const auto result = xform::transform_content(sample.bytes, ALL, NO_LOOSE_FILES, memory);
    ASSERT_EQ(result.has_value(), sample.transcodable) << sample.name;
    if (result) {
      EXPECT_TRUE(result->segments.empty()) << sample.name;
    }
  }
}

TEST(TransformContent, TarMembersOfGzipFilesAreAlignedSegments) {
  const ByteVector gzip = tar_gz();
  xform::CappedMemory memory;
  const auto result = xform::transform_content(gzip, {.gz = true}, NO_LOOSE_FILES, memory);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->segments.size(), 2u);
  for (const xform::StreamSegment& segment : result->segments) EXPECT_TRUE(segment.aligned);
}

// A stream of stored blocks of one byte each takes six bytes of deflate per byte
// of content, and its container stream little more than the content: past about
// 16 KiB the original is more than a reader lets a stream rebuild, and the file is
// stored plain instead of making the archive unreadable.
TEST(TransformContent, DeclinesWhatAReaderWouldRefuse) {
  struct Case {
    const char* name;
    std::size_t content_size;
    bool zip;
    bool kept;
  };
  const Case cases[] = {
      {"zip of 8 KiB", 8192, true, true},
      {"zip of 24 KiB", 24576, true, false},
      {"gzip of 8 KiB", 8192, false, true},
      {"gzip of 24 KiB", 24576, false, false},
  };
  for (const Case& c : cases) {
    const ByteVector content = random_bytes(c.content_size, 9);
    const ByteVector deflate = stored_block_per_byte(content);
    const ByteVector file = c.zip ? make_zip({{"member.bin", content, true, deflate}}) : gzip_member_of(content, deflate);
    // The zip's member is also a loose file, which makes the automatic rule choose it.
    const xform::LooseMatcher loose({{content.size(), crc_of(content)}});
    xform::CappedMemory memory;
    const auto result = xform::transform_content(file, {.zip = true, .gz = true, .automatic = true}, loose, memory);
    ASSERT_EQ(result.has_value(), c.kept) << c.name;
    if (!result) continue;
    EXPECT_TRUE(archive::check_xform_sizes(result->kind, file.size(), result->bytes.size())) << c.name;
    expect_decodes_to(*result, file);
  }
}

// A tiny JPEG grown by `noise` bytes of random data in an application segment
// (which the stream must carry as they are) and `padding` bytes of comment (which
// it stores in a few bytes).
ByteVector grown_jpeg(Bytes jpeg, std::size_t noise, std::size_t padding) {
  ByteVector out = {0xFF, 0xD8};
  const auto segment = [&](std::uint8_t marker, Bytes data) {
    const std::size_t length = data.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    append_bytes(out, data);
  };
  segment(0xE9, random_bytes(noise, 4));
  segment(0xFE, ByteVector(padding, 'c'));
  append_bytes(out, jpeg.subspan(2));
  return out;
}

// The stream of a JPEG is kept only when it is shorter than size − ⌊size / 32⌋:
// growing a file by comment bytes, which cost the stream nothing, finds the two
// sizes on either side of the rule.
TEST(TransformContent, JpegSavingRuleToTheByte) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const TempDir folder;
  write_file(folder / "dot.pgm", "P5 8 8 255\n" + std::string(64, '\x80'));
  ASSERT_TRUE(shell(folder.path(), "cjpeg -grayscale -quality 50 -optimize dot.pgm > dot.jpg"));
  const ByteVector dot = read_file(folder / "dot.jpg");
  const auto kept = [&](std::size_t padding) {
    xform::CappedMemory memory;
    return xform::transform_content(grown_jpeg(dot, 3000, padding), {.jpeg = true}, NO_LOOSE_FILES, memory).has_value();
  };
  std::size_t declined_padding = 2;
  std::size_t kept_padding = 4000;
  ASSERT_FALSE(kept(declined_padding));
  ASSERT_TRUE(kept(kept_padding));
  while (kept_padding - declined_padding > 1) {
    const std::size_t middle = (declined_padding + kept_padding) / 2;
    (kept(middle) ? kept_padding : declined_padding) = middle;
  }
  const ByteVector declined_file = grown_jpeg(dot, 3000, declined_padding);
  const ByteVector kept_file = grown_jpeg(dot, 3000, kept_padding);
  const std::size_t declined_stream = xform::encode_jpeg(declined_file)->size();
  const std::size_t kept_stream = xform::encode_jpeg(kept_file)->size();
  EXPECT_EQ(declined_stream, declined_file.size() - declined_file.size() / 32);
  EXPECT_EQ(kept_stream, kept_file.size() - kept_file.size() / 32 - 1);
}

TEST(TransformFile, MapsTheFile) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const TempDir folder;
  const ByteVector& jpeg = jpeg_samples().at(1).bytes;
  write_file(folder / "photo.jpg", jpeg);
  xform::CappedMemory memory;
  const auto result = xform::transform_file(folder / "photo.jpg", ALL, NO_LOOSE_FILES, memory);
  ASSERT_TRUE(result);
  expect_decodes_to(*result, jpeg);
}

TEST(TransformFile, UnreadableAndTooLargeFilesAreDeclined) {
  const TempDir folder;
  const ByteVector gzip = tar_gz();
  write_file(folder / "large.gz", gzip);
  std::filesystem::resize_file(folder / "large.gz", 134217729);
  xform::CappedMemory memory;
  EXPECT_FALSE(xform::transform_file(folder / "large.gz", ALL, NO_LOOSE_FILES, memory));
  EXPECT_FALSE(xform::transform_file(folder / "missing.gz", ALL, NO_LOOSE_FILES, memory));
  std::filesystem::create_directory(folder / "folder.gz");
  EXPECT_FALSE(xform::transform_file(folder / "folder.gz", ALL, NO_LOOSE_FILES, memory));
}

}  // namespace
}  // namespace kelp::testing
