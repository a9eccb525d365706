// End-to-end tests of what a hostile JPEG or stored JPEG XL stream can do to
// kelp: a stream that crashes libjxl costs its member alone, and images too large
// for their memory are refused before libjxl sees them, within 1 GiB of address
// space at -j 8.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extract/extract_fixture.hpp"
#include "testing/testing.hpp"
#include "xform/jpeg_samples.hpp"

namespace kelp {
namespace {

using testing::ArchiveBuilder;
using testing::PackForm;
using testing::read_file;
using testing::run_kelp;
using testing::run_kelp_limited;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

// An archive of `jpeg.jpg`, stored as the JPEG XL stream `stream` for a JPEG of
// `jpeg` (its size and digest), beside notes.txt and a link to it.
struct HostileArchive {
  ByteVector notes = testing::random_bytes(5000, 4);
  ByteVector bytes;

  HostileArchive(Bytes stream, Bytes jpeg) {
    ArchiveBuilder builder;
    builder.plain(ByteVector(stream.begin(), stream.end()));
    builder.plain(notes);
    builder.seal(PackForm::Zstd);
    builder.file("in/jpeg.jpg", {archive::Span{0, 1}});
    builder.file("in/notes.txt", {archive::Span{1, 1}});
    builder.link("in/link", "notes.txt");
    archive::DiskIndex index = builder.index();
    index.xforms = {{0, archive::XformKind::Jpeg, jpeg.size(), blake3(jpeg)}};
    bytes = testing::assemble_archive(index, builder.stored_packs());
  }
};

// `x` and `t` of an archive whose stored stream crashes libjxl: both fail naming
// the member and the crash, and `x` restores everything else.
TEST(Jpeg, AStreamThatCrashesLibjxlCostsOnlyItsMember) {
  if (testing::jpeg_samples().empty()) GTEST_SKIP() << testing::NO_JPEG_SAMPLES;
  const testing::CrashingStream& crashing = testing::crashing_stream();
  ASSERT_FALSE(crashing.stream.empty());
  const HostileArchive archive(crashing.stream, crashing.jpeg);
  const TempDir dir;
  write_file(dir / "a.kelp", archive.bytes);
  // The reason after the head of the report.
  const auto expect_crash_after = [](const std::string& err, const std::string& head) {
    ASSERT_TRUE(err.starts_with(head)) << err;
    ASSERT_TRUE(err.ends_with("\n")) << err;
    const std::string reason = err.substr(head.size(), err.size() - head.size() - 1);
    EXPECT_TRUE(testing::is_crashing_stream_failure(reason)) << err;
  };
  const auto extracted = run_kelp({"x", "a.kelp", "-o", "out"}, dir.path());
  EXPECT_EQ(extracted.status, 1);
  expect_crash_after(extracted.err, "Error: out/in/jpeg.jpg: transformed content\n\nCaused by:\n    ");
  EXPECT_EQ(read_file(dir / "out/in/notes.txt"), archive.notes);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "out/in/link"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out/in/jpeg.jpg"));
  const auto tested = run_kelp({"t", "a.kelp"}, dir.path());
  EXPECT_EQ(tested.status, 1);
  expect_crash_after(tested.err, "Error: in/jpeg.jpg: transformed content\n\nCaused by:\n    ");
}

// A JPEG declaring 32768 x 32768 pixels in 46 KB is declined without a worker ever
// seeing it, and streams declaring more pixels than the memory limit allows, or
// than their JPEG can hold, are refused before decoding; each run stays within
// 1 GiB of address space (kelp's and each worker's) at -j 8.
TEST(Jpeg, ImageBombsStayWithinOneGibibyte) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  if (testing::jpeg_samples().empty()) GTEST_SKIP() << testing::NO_JPEG_SAMPLES;
  const TempDir dir;
  const testing::Limits limits{.address_space = GIB};
  write_file(dir / "in/bomb.jpg", testing::tiny_jpeg_declaring(32768, 32768, 46000));
  write_file(dir / "in/notes.txt", "notes");
  ::setenv("KELP_XFORM_DEBUG", "1", 1);
  const auto created = run_kelp_limited({"-j", "8", "c", "bomb", "in", "--recompress", "jpeg"}, dir.path(), limits);
  ::unsetenv("KELP_XFORM_DEBUG");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.err.find("xform in/bomb.jpg 46000 declined\n"), std::string::npos) << created.err;
  ASSERT_EQ(run_kelp_limited({"-j", "8", "x", "bomb.kelp", "-o", "out"}, dir.path(), limits).status, 0);
  testing::expect_same_tree(dir / "in", dir / "out/in");

  // A bare codestream that only declares its size, for a JPEG of 5000 bytes; and a
  // real stream, which makes libjxl 0.7 take 470 MB before it fails, declaring
  // 14563 x 8192 pixels for its JPEG of 1024 x 576.
  const ByteVector& photo = testing::jpeg_samples().at(1).bytes;
  const auto photo_stream = xform::encode_jpeg(photo);
  ASSERT_TRUE(photo_stream);
  const struct {
    const char* name;
    HostileArchive archive;
    std::string reason;
  } cases[] = {
      {"12000 x 18000", HostileArchive(testing::jxl_declaring(12000, 18000), testing::random_bytes(5000, 9)),
       "image too large"},
      {"14563 x 8192", HostileArchive(testing::with_declared_height(*photo_stream, 8192), photo),
       "14563x8192 image too large for a JPEG of " + std::to_string(photo.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.archive.bytes.size(), 20000u) << c.name;
    write_file(dir / "huge.kelp", c.archive.bytes);
    std::filesystem::remove_all(dir / "huge");
    const std::string refused = "transformed content\n\nCaused by:\n    jpeg decode failed: " + c.reason + "\n";
    const auto extracted = run_kelp_limited({"-j", "8", "x", "huge.kelp", "-o", "huge"}, dir.path(), limits);
    EXPECT_EQ(extracted.status, 1) << c.name;
    EXPECT_EQ(extracted.err, "Error: huge/in/jpeg.jpg: " + refused) << c.name;
    EXPECT_EQ(read_file(dir / "huge/in/notes.txt"), c.archive.notes) << c.name;
    const auto tested = run_kelp_limited({"-j", "8", "t", "huge.kelp"}, dir.path(), limits);
    EXPECT_EQ(tested.status, 1) << c.name;
    EXPECT_EQ(tested.err, "Error: in/jpeg.jpg: " + refused) << c.name;
  }
}

}  // namespace
}  // namespace kelp
