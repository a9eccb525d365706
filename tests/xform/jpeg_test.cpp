// The JPEG transform on libjxl: real JPEG files made by the tools Debian ships
// round-trip bit for bit, what libjxl cannot transcode is declined without a word
// on standard error, and damaged streams fail with the transform's errors.
#include "xform/jpeg.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "jpeg_samples.hpp"
#include "testing/testing.hpp"

namespace kelp::testing {
namespace {

Result<ByteVector> decode_whole(Bytes jxl, std::uint64_t expected_size = 0) {
  ByteVector out;
  KELP_TRY(decode_jpeg(jxl, expected_size, [&](Bytes piece) -> Result<void> {
    append_bytes(out, piece);
    return {};
  }));
  return out;
}

bool same_bytes(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Expects `jpeg` to be transcoded to a shorter stream that decodes back to it.
void expect_round_trip(const std::string& name, Bytes jpeg) {
  const auto stream = encode_jpeg(jpeg);
  ASSERT_TRUE(stream) << name << " was declined";
  EXPECT_LT(stream->size(), jpeg.size()) << name;
  const auto decoded = decode_whole(*stream);
  ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
  EXPECT_TRUE(same_bytes(*decoded, jpeg)) << name << " does not decode to its original";
  std::printf("%-26s %9zu -> %9zu bytes, %5.1f %% saved\n", name.c_str(), jpeg.size(), stream->size(),
              100.0 * (1.0 - static_cast<double>(stream->size()) / static_cast<double>(jpeg.size())));
}

// `encode_jpeg(jpeg)`, expecting nothing on standard error.
std::optional<ByteVector> encode_silently(Bytes jpeg) {
  ::testing::internal::CaptureStderr();
  auto stream = encode_jpeg(jpeg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  return stream;
}

// A transcodable sample's stream.
const ByteVector& sample_stream() {
  static const ByteVector stream = *encode_jpeg(jpeg_samples().at(1).bytes);
  return stream;
}

TEST(Jpeg, ToolMadeFilesRoundTripOrAreDeclinedSilently) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  for (const JpegSample& sample : jpeg_samples()) {
    if (sample.transcodable) {
      expect_round_trip(sample.name, sample.bytes);
    } else {
      EXPECT_FALSE(encode_silently(sample.bytes)) << sample.name;
    }
  }
}

// The smallest photo, whole (a 4096 × 2304 image); bench/jpeg_bench.cpp goes
// through all of them, which takes minutes.
TEST(Jpeg, DebianPhotoRoundTrips) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const auto photo = debian_photos().front();
  expect_round_trip(photo.filename().string(), read_file(photo));
}

// The expected size only sizes the output buffer: a wrong one costs time, not
// the result.
TEST(Jpeg, AnyExpectedSizeDecodes) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const JpegSample& sample = jpeg_samples().at(3);  // above the smallest output buffer
  ASSERT_GT(sample.bytes.size(), 65536u);
  const auto stream = encode_jpeg(sample.bytes);
  ASSERT_TRUE(stream);
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{sample.bytes.size() - 1},
                                   std::uint64_t{sample.bytes.size()}, std::uint64_t{MAX_JPEG_SIZE + 1}}) {
    const auto decoded = decode_whole(*stream, size);
    ASSERT_TRUE(decoded) << size << ": " << decoded.error().message();
    EXPECT_TRUE(same_bytes(*decoded, sample.bytes)) << size;
  }
}

TEST(Jpeg, DamagedAndForeignFilesAreDeclinedSilently) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const ByteVector& jpeg = jpeg_samples().at(1).bytes;
  ByteVector not_a_jpeg = random_bytes(4000, 3);
  not_a_jpeg[0] = 0xFF;
  not_a_jpeg[1] = 0xD8;
  not_a_jpeg[2] = 0xFF;
  ByteVector scrambled_header(jpeg.begin(), jpeg.end());
  for (std::size_t i = 20; i < 200; ++i) scrambled_header[i] ^= 0x5A;
  const std::pair<const char*, Bytes> cases[] = {
      {"first half", Bytes(jpeg).first(jpeg.size() / 2)},
      {"no end of image", Bytes(jpeg).first(jpeg.size() - 2)},
      {"scrambled header", scrambled_header},
      {"random bytes after a start marker", not_a_jpeg},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(encode_silently(bytes)) << name;
}

// `jpeg` grown to `size` bytes by a comment segment after its start marker.
ByteVector with_comment(Bytes jpeg, std::size_t size) {
  const std::size_t length = size - jpeg.size() - 2;  // of the segment after its marker
  ByteVector out = {0xFF, 0xD8, 0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length)};
  out.resize(out.size() + length - 2, 'c');
  append_bytes(out, jpeg.subspan(2));
  return out;
}

TEST(Jpeg, SizeLimits) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  // A tiny JPEG, grown to the sizes by a comment that compresses well.
  const TempDir folder;
  write_file(folder / "dot.pgm", "P5 8 8 255\n" + std::string(64, '\x80'));
  ASSERT_TRUE(shell(folder.path(), "cjpeg -grayscale -quality 50 -optimize dot.pgm > dot.jpg"));
  const ByteVector dot = read_file(folder / "dot.jpg");
  ASSERT_LT(dot.size(), 300u);
  EXPECT_FALSE(encode_jpeg(with_comment(dot, 511))) << "511 bytes";
  const ByteVector smallest = with_comment(dot, 512);
  const auto stream = encode_jpeg(smallest);
  ASSERT_TRUE(stream) << "512 bytes";
  const auto decoded = decode_whole(*stream);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(same_bytes(*decoded, smallest));

  ByteVector huge(MAX_JPEG_SIZE + 1, 0);
  std::ranges::copy(smallest, huge.begin());
  EXPECT_FALSE(encode_jpeg(huge)) << "above 128 MiB";
}

TEST(Jpeg, TruncatedStreamsFail) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const ByteVector& stream = sample_stream();
  for (const std::size_t cut : {std::size_t{1}, std::size_t{100}, stream.size() / 2, stream.size() - 1,
                                stream.size()}) {
    ::testing::internal::CaptureStderr();
    const auto decoded = decode_whole(Bytes(stream).first(stream.size() - cut));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(decoded) << "cut by " << cut;
    EXPECT_TRUE(decoded.error().message().starts_with("jpeg decode failed: ")) << decoded.error().message();
  }
}

// The frame header gives the pixels that the transcoding's memory is reckoned by;
// the samples are the photo scaled to 1024 × 576, or cropped from it.
TEST(Jpeg, FramePixelsComeFromTheFrameHeader) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  for (const JpegSample& sample : jpeg_samples()) {
    const std::uint64_t expected = sample.name.ends_with("crop") ? 960 * 640 : 1024 * 576;
    EXPECT_EQ(jpeg_frame_pixels(sample.bytes), expected) << sample.name;
  }
  const ByteVector& jpeg = jpeg_samples().at(1).bytes;
  const std::uint8_t start_then_scan[] = {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0};
  const std::uint8_t oversized_segment[] = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xC0};
  const std::pair<const char*, Bytes> none[] = {
      {"only a start marker", Bytes(jpeg).first(2)},
      {"cut inside the first segment", Bytes(jpeg).first(5)},
      {"a scan before any frame header", start_then_scan},
      {"a segment longer than the file", oversized_segment},
      {"not a JPEG", as_bytes("plain text, long enough to look at")},
  };
  for (const auto& [name, bytes] : none) EXPECT_EQ(jpeg_frame_pixels(bytes), 0u) << name;
}

// A damaged stream fails or decodes to something; it never crashes (the digest
// check of the decoder catches a wrong output).
TEST(Jpeg, MutatedStreamsNeverCrash) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  std::mt19937_64 random(12);
  const ByteVector& stream = sample_stream();
  int failures = 0;
  for (int round = 0; round < 100; ++round) {
    ByteVector mutated = stream;
    for (int i = 0; i < 3; ++i) mutated[random() % mutated.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    const auto decoded = decode_whole(mutated);
    if (!decoded) {
      ++failures;
      EXPECT_TRUE(decoded.error().message().starts_with("jpeg decode failed: ")) << decoded.error().message();
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(Jpeg, SinkErrorsPassUnchanged) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const auto decoded = decode_jpeg(sample_stream(), 0, [](Bytes) -> Result<void> { return fail("disk full"); });
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "disk full");
}

// What the library prints on other threads while it works is not its own and
// goes out.
TEST(Jpeg, OtherThreadsStillPrint) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  ::testing::internal::CaptureStderr();
  std::thread printer([] { std::fprintf(stderr, "%s %d\n", "still", 42); });
  EXPECT_FALSE(encode_jpeg(sample_stream()));  // not a JPEG: libjxl fails and would say so
  printer.join();
  std::fprintf(stderr, "%s\n", "and here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "still 42\nand here\n");
}

}  // namespace
}  // namespace kelp::testing
