// The JPEG transform on libjxl in its workers: real JPEG files made by the tools
// Debian ships round-trip bit for bit, what libjxl cannot transcode is declined
// without a word on standard error, damaged streams fail with the transform's
// errors, images too large for the memory limit or for their JPEG's size are
// refused before libjxl sees them, and a worker that crashes or misbehaves
// costs one file, never kelp.
#include "xform/jpeg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "jpeg_samples.hpp"
#include "support/blake3.hpp"
#include "testing/testing.hpp"
#include "xform/jpeg_protocol.hpp"
#include "xform/xform_decoder.hpp"

namespace kelp::testing {
namespace {

Result<ByteVector> decode_whole(Bytes jxl, std::uint64_t jpeg_size) {
  ByteVector out;
  KELP_TRY(xform::decode_jpeg(jxl, jpeg_size, [&](Bytes piece) -> Result<void> {
    append_bytes(out, piece);
    return {};
  }));
  return out;
}

bool same_bytes(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Expects `jpeg` to be transcoded to a shorter stream that decodes back to it.
void expect_round_trip(const std::string& name, Bytes jpeg) {
  const auto stream = xform::encode_jpeg(jpeg);
  ASSERT_TRUE(stream) << name << " was declined";
  EXPECT_LT(stream->size(), jpeg.size()) << name;
  const auto decoded = decode_whole(*stream, jpeg.size());
  ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
  EXPECT_TRUE(same_bytes(*decoded, jpeg)) << name << " does not decode to its original";
  std::printf("%-26s %9zu -> %9zu bytes, %5.1f %% saved\n", name.c_str(), jpeg.size(), stream->size(),
              100.0 * (1.0 - static_cast<double>(stream->size()) / static_cast<double>(jpeg.size())));
}

// `encode_jpeg(jpeg)`, expecting nothing on standard error.
std::optional<ByteVector> encode_silently(Bytes jpeg) {
  ::testing::internal::CaptureStderr();
  auto stream = xform::encode_jpeg(jpeg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  return stream;
}

// A transcodable sample's stream.
const ByteVector& sample_stream() {
  static const ByteVector stream = *xform::encode_jpeg(jpeg_samples().at(1).bytes);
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

// The smallest photo, whole (a 4096 × 2304 image), and the one of the most pixels
// (6000 × 4000), which takes the most of the memory its workers are granted;
// bench/jpeg_bench.cpp goes through all of them, which takes minutes.
TEST(Jpeg, DebianPhotosRoundTrip) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const auto photos = debian_photos();
  const auto most_pixels =
      std::ranges::max(photos, {}, [](const auto& photo) { return xform::jpeg_frame_pixels(read_file(photo)); });
  for (const auto& photo : {photos.front(), most_pixels}) {
    expect_round_trip(photo.filename().string(), read_file(photo));
  }
}

// The JPEG workers that this process has started, from the children of its
// threads.
std::vector<pid_t> jpeg_worker_pids() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      std::ifstream command(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
      const std::string line((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
      if (line.find(xform::JPEG_WORKER_ARGUMENT) != std::string::npos) pids.push_back(pid);
    }
  }
  return pids;
}

// The address space that process `pid` holds, in bytes.
std::uint64_t address_space_of(pid_t pid) {
  std::ifstream statm(std::filesystem::path("/proc") / std::to_string(pid) / "statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// One worker codes images of very different sizes in turn, keeping memory
// between them: each stream is the one a worker that saw no other image makes,
// each rebuilds its file exactly, and after the largest images the worker holds
// no more than the small job that follows was granted.
TEST(Jpeg, OneWorkerCodesImagesOfDifferentSizesInTurn) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  auto photos = debian_photos();
  std::ranges::sort(photos, {}, [](const auto& photo) { return xform::jpeg_frame_pixels(read_file(photo)); });
  const ByteVector large = read_file(photos.back());
  const ByteVector other = read_file(photos.at(photos.size() / 2));
  const ByteVector& small = jpeg_samples().at(0).bytes;
  const ByteVector& middle = jpeg_samples().at(3).bytes;
  std::map<const ByteVector*, ByteVector> alone;
  for (const ByteVector* jpeg : {&small, &middle, &other, &large}) {
    xform::set_jpeg_worker_program(kelp_binary());  // a new pool: a worker that saw no other image
    const auto stream = xform::encode_jpeg(*jpeg);
    ASSERT_TRUE(stream) << jpeg->size() << " bytes: declined";
    alone.emplace(jpeg, *stream);
  }
  const ByteVector* order[] = {&small, &middle, &large, &small, &other, &large, &middle, &other, &small};
  xform::set_jpeg_worker_program(kelp_binary());
  for (const ByteVector* jpeg : order) {
    const auto stream = xform::encode_jpeg(*jpeg);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(same_bytes(*stream, alone.at(jpeg))) << jpeg->size() << " bytes: another stream than alone";
    const auto decoded = decode_whole(*stream, jpeg->size());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(same_bytes(*decoded, *jpeg));
  }
  const std::vector<pid_t> workers = jpeg_worker_pids();
  ASSERT_EQ(workers.size(), 1u) << "the jobs, one after another, were not all served by one worker";
  if (SANITIZED) return;  // no address-space limit
  rlimit limit{};
  ASSERT_EQ(::prlimit(workers[0], RLIMIT_AS, nullptr, &limit), 0);
  EXPECT_LE(address_space_of(workers[0]), limit.rlim_cur);
}

// The JPEG's size bounds the image a stream may declare; within the bound, a
// wrong size only costs time (the output buffer is sized by it), and the decoder
// that checks the output catches the difference.
TEST(Jpeg, TheJpegSizeBoundsTheImage) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const JpegSample& sample = jpeg_samples().at(3);  // 1024 x 576, above the smallest output buffer
  ASSERT_GT(sample.bytes.size(), 65536u);
  const auto stream = xform::encode_jpeg(sample.bytes);
  ASSERT_TRUE(stream);
  for (const std::uint64_t size : {std::uint64_t{144}, std::uint64_t{sample.bytes.size() - 1},
                                   std::uint64_t{sample.bytes.size()}, std::uint64_t{xform::MAX_JPEG_SIZE + 1}}) {
    const auto decoded = decode_whole(*stream, size);
    ASSERT_TRUE(decoded) << size << ": " << decoded.error().message();
    EXPECT_TRUE(same_bytes(*decoded, sample.bytes)) << size;
  }
  for (const std::uint64_t size : {0, 1, 143}) {
    const auto decoded = decode_whole(*stream, size);
    ASSERT_FALSE(decoded) << size;
    EXPECT_EQ(decoded.error().message(),
              "jpeg decode failed: 1024x576 image too large for a JPEG of " + std::to_string(size) + " bytes");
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

TEST(Jpeg, SizeLimits) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const ByteVector& dot = tiny_jpeg();
  EXPECT_FALSE(xform::encode_jpeg(with_comment(dot, 511))) << "511 bytes";
  const ByteVector smallest = with_comment(dot, 512);
  const auto stream = xform::encode_jpeg(smallest);
  ASSERT_TRUE(stream) << "512 bytes";
  const auto decoded = decode_whole(*stream, smallest.size());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(same_bytes(*decoded, smallest));

  ByteVector huge(xform::MAX_JPEG_SIZE + 1, 0);
  std::ranges::copy(smallest, huge.begin());
  EXPECT_FALSE(xform::encode_jpeg(huge)) << "above 128 MiB";
}

TEST(Jpeg, TruncatedStreamsFail) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const ByteVector& stream = sample_stream();
  for (const std::size_t cut : {std::size_t{1}, std::size_t{100}, stream.size() / 2, stream.size() - 1,
                                stream.size()}) {
    ::testing::internal::CaptureStderr();
    const auto decoded = decode_whole(Bytes(stream).first(stream.size() - cut), jpeg_samples().at(1).bytes.size());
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
    EXPECT_EQ(xform::jpeg_frame_pixels(sample.bytes), expected) << sample.name;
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
  for (const auto& [name, bytes] : none) EXPECT_EQ(xform::jpeg_frame_pixels(bytes), 0u) << name;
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
    const auto decoded = decode_whole(mutated, jpeg_samples().at(1).bytes.size());
    if (!decoded) {
      ++failures;
      EXPECT_TRUE(decoded.error().message().starts_with("jpeg decode failed: ")) << decoded.error().message();
    }
  }
  EXPECT_GT(failures, 0);
}

// The worker left in the middle of its output is replaced.
TEST(Jpeg, SinkErrorsPassUnchanged) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const ByteVector& jpeg = jpeg_samples().at(1).bytes;
  for (int round = 0; round < 2; ++round) {
    const auto decoded =
        xform::decode_jpeg(sample_stream(), jpeg.size(), [](Bytes) -> Result<void> { return fail("disk full"); });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "disk full");
  }
  const auto decoded = decode_whole(sample_stream(), jpeg.size());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(same_bytes(*decoded, jpeg));
}

// A JPEG is sized by its frame header before libjxl sees it: one that declares
// more pixels than a JPEG of its size can hold, than a decoder may rebuild, or
// than transcoding has memory for, is declined.
TEST(Jpeg, TranscodingIsSizedByTheFrameHeader) {
  if (tiny_jpeg().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  struct Case {
    const char* name;
    ByteVector jpeg;
    std::optional<std::uint64_t> estimate;
  };
  const Case cases[] = {
      {"8 x 8", with_comment(tiny_jpeg(), 512), 32 * 64},
      {"32768 x 32768 in 46 KB", tiny_jpeg_declaring(32768, 32768, 46000), std::nullopt},
      {"8192 x 8192 in 2 KB", tiny_jpeg_declaring(8192, 8192, 2000), std::nullopt},
      {"6000 x 6000 in 16 KB, more than the memory limit", tiny_jpeg_declaring(6000, 6000, 16000), std::nullopt},
      {"5792 x 5792 in 16 KB, just within it", tiny_jpeg_declaring(5792, 5792, 16000), 32ull * 5792 * 5792},
      {"no frame header", ByteVector{0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xform::transcode_estimate(c.jpeg), c.estimate) << c.name;
    if (!c.estimate) {
      EXPECT_FALSE(xform::encode_jpeg(c.jpeg)) << c.name;
    }
  }
}

// A stream's declared image is checked against the memory limit and against the
// size of the JPEG it stands for before anything is decoded.
TEST(Jpeg, RebuildingIsSizedByTheDeclaredImage) {
  struct Case {
    std::uint64_t width, height, jpeg_size;
    Result<std::uint64_t> estimate;
  };
  const auto refused = [](const std::string& reason) { return fail("jpeg decode failed: " + reason); };
  const Case cases[] = {
      {1024, 576, 50000, 8 * 1024 * 576},
      {11585, 11585, xform::MAX_JPEG_SIZE, 8ull * 11585 * 11585},
      {11586, 11586, xform::MAX_JPEG_SIZE, refused("image too large")},
      {12000, 18000, 9900, refused("image too large")},
      {4000, 6000, 5859, 8 * 4000 * 6000},
      {4000, 6000, 5858, refused("4000x6000 image too large for a JPEG of 5858 bytes")},
      {0, 576, 50000, refused("damaged stream")},
  };
  for (const Case& c : cases) {
    const auto estimate = xform::rebuild_estimate(c.width, c.height, c.jpeg_size);
    const auto name = std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.jpeg_size);
    ASSERT_EQ(estimate.has_value(), c.estimate.has_value()) << name;
    if (estimate) {
      EXPECT_EQ(*estimate, *c.estimate) << name;
    } else {
      EXPECT_EQ(estimate.error().message(), c.estimate.error().message()) << name;
    }
  }
}

// A stream that declares a huge image in a tiny archive is refused as soon as its
// worker has read the header, before anything is decoded.
TEST(Jpeg, StreamsDeclaringHugeImagesAreRefusedBeforeDecoding) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::string> cases[] = {
      {12000, 18000, 5000, "jpeg decode failed: image too large"},
      {4000, 6000, 5000, "jpeg decode failed: 4000x6000 image too large for a JPEG of 5000 bytes"},
      {1000, 1000, 5000, "jpeg decode failed: damaged stream"},  // within both: decoded, and found empty
  };
  for (const auto& [width, height, jpeg_size, message] : cases) {
    const auto decoded = decode_whole(jxl_declaring(width, height), jpeg_size);
    ASSERT_FALSE(decoded) << width << "x" << height;
    EXPECT_EQ(decoded.error().message(), message) << width << "x" << height;
  }
}

// The stream that crashes libjxl kills its worker, not this process; the next
// decode gets a new worker.
TEST(Jpeg, AStreamThatCrashesTheDecoderFailsAlone) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const CrashingStream& crashing = crashing_stream();
  ASSERT_FALSE(crashing.stream.empty());
  xform::XformDecoder decoder(archive::XformKind::Jpeg, crashing.jpeg.size(), blake3(crashing.jpeg),
                              [](Bytes) -> Result<void> { return {}; });
  ::testing::internal::CaptureStderr();
  auto decoded = decoder.push(crashing.stream);
  if (decoded) decoded = decoder.finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(is_crashing_stream_failure(decoded.error().message())) << decoded.error().message();
  const auto after = decode_whole(sample_stream(), jpeg_samples().at(1).bytes.size());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(same_bytes(*after, jpeg_samples().at(1).bytes));
}

// Makes the JPEG workers run `script` (a shell script given --jpeg-worker) for
// the object's life, then the kelp binary again.
class FakeWorkers {
 public:
  explicit FakeWorkers(const std::string& script) {
    const auto program = folder_ / "worker";
    const std::string_view greeting = xform::jpeg_protocol::GREETING;  // its line, without the newline
    write_file(program, "#!/bin/sh\nprintf '" + std::string(greeting.substr(0, greeting.size() - 1)) + "\\n'\n" +
                            script + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    xform::set_jpeg_worker_program(program);
  }
  ~FakeWorkers() { xform::set_jpeg_worker_program(kelp_binary()); }
  FakeWorkers(const FakeWorkers&) = delete;
  FakeWorkers& operator=(const FakeWorkers&) = delete;

 private:
  TempDir folder_;
};

// A worker is trusted with nothing: whatever it does besides the protocol ends
// the job as a crash, or, when it claims an image that kelp would not decode, as
// that refusal. Replies are written in octal: \003 is Size, \004 Piece, \006
// Failed; integers are little-endian.
TEST(Jpeg, AWorkerThatBreaksTheProtocolIsACrash) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  // The head and the 100-byte stream.
  const std::string read_request =
      "head -c " + std::to_string(xform::jpeg_protocol::REQUEST_HEAD_SIZE + 100) + " >/dev/null; ";
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", "jpeg decoder crashed"},
      {"kill -SEGV $$", "jpeg decoder crashed"},
      {"exec cat", "jpeg decoder crashed"},
      {read_request + "printf '\\007'; exec cat", "jpeg decoder crashed"},
      {read_request + "printf '\\006\\077'; exec cat", "jpeg decoder crashed"},
      {read_request + "printf '\\006\\002'; exec cat", "jpeg decode failed: damaged stream"},
      {read_request + "printf '\\003\\377\\377\\000\\000\\377\\377\\000\\000'; exec cat",
       "jpeg decode failed: image too large"},
      {read_request + "printf '\\003\\010\\000\\000\\000\\010\\000\\000\\000'; head -c 1 >/dev/null; "
                      "printf '\\004\\377\\377\\377\\377\\377\\377\\377\\377'; exec cat",
       "jpeg decoder crashed"},
      {read_request + "printf '\\003\\010\\000\\000\\000\\010\\000\\000\\000'; head -c 1 >/dev/null; "
                      "printf '\\004\\005\\000\\000\\000\\000\\000\\000\\000abc'",
       "jpeg decoder crashed"},
  };
  const ByteVector stream(100, 7);
  for (const auto& [script, message] : cases) {
    const FakeWorkers workers(script);
    const auto decoded = decode_whole(stream, 5000);
    ASSERT_FALSE(decoded) << script;
    EXPECT_EQ(decoded.error().message(), message) << script;
  }
  // A transcoding worker that claims a stream longer than the file is declined.
  const FakeWorkers lying("head -c 1000 >/dev/null; printf '\\001\\377\\377\\377\\377\\377\\377\\377\\377'; exec cat");
  EXPECT_FALSE(xform::encode_jpeg(with_comment(tiny_jpeg(), 982)));
}

// A crafted JPEG may crash libjxl while it transcodes: the worker's death, at any
// point of the conversation, declines the file, and the next file gets a new
// worker. Transcode replies are written in octal: \001 is Stream.
TEST(Jpeg, AWorkerThatCrashesWhileTranscodingDeclinesTheFile) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const ByteVector& jpeg = jpeg_samples().at(1).bytes;
  const std::string read_request =
      "head -c " + std::to_string(xform::jpeg_protocol::REQUEST_HEAD_SIZE + jpeg.size()) + " >/dev/null; ";
  const std::string scripts[] = {
      "exit 0",
      "kill -SEGV $$",
      "head -c 100 >/dev/null; kill -ABRT $$",
      read_request + "kill -SEGV $$",
      read_request + "printf '\\001\\010\\000\\000\\000\\000\\000\\000\\000abc'; kill -SEGV $$",
  };
  for (const std::string& script : scripts) {
    const FakeWorkers workers(script);
    EXPECT_FALSE(encode_silently(jpeg)) << script;
  }
  expect_round_trip(jpeg_samples().at(1).name, jpeg);
}

// Without a worker, decoding fails and transcoding declines.
TEST(Jpeg, AWorkerThatCannotStart) {
  const TempDir folder;
  xform::set_jpeg_worker_program(folder / "missing");
  const auto decoded = decode_whole(ByteVector(100, 7), 5000);
  EXPECT_FALSE(xform::encode_jpeg(with_comment(tiny_jpeg(), 512)));
  xform::set_jpeg_worker_program(kelp_binary());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "jpeg decoder unavailable");
  EXPECT_EQ(decoded.error().causes().at(0), "starting " + (folder / "missing").string());
}

}  // namespace
}  // namespace kelp::testing
