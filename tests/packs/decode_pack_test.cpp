/*
 * Builds small archives on disk with `archive_of`, decodes single packs from them and compares
 * content, ownership or the exact error. A raw pack comes back as a view into the mapped file, a
 * zstd frame as a buffer of its own. A pack stored against a reference decodes only when the
 * caller passes that reference's bytes, so a test that needs them decodes the reference first or
 * keeps its content at hand. The last tests leave archives aside and check prefix decompression
 * and the copy and move rules of `PackContent` directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pack_fixture.hpp"
#include "packs/pack_codec.hpp"

namespace kelp::packs {
namespace {

using testing::archive_of;
using testing::frame_of;
using testing::random_bytes;
using testing::raw_pack;
using testing::StoredPack;
using testing::TempDir;
using testing::text_like;
using testing::zstd_text;

std::uint32_t len(Bytes bytes) { return static_cast<std::uint32_t>(bytes.size()); }

// Takes the stored bytes and the layout from the same archive and pack number, so the two agree.
// `std::nullopt` means no reference is supplied, even if the layout names one.
Result<PackContent> decode(const archive::Archive& archive, std::uint32_t p, std::optional<Bytes> reference) {
  return decode_pack(archive.stored_pack(p), archive::pack_layout(archive, p), reference);
}

// A pack stored as `frame`, decoding to `raw_len` bytes.
StoredPack frame_pack(ByteVector frame, std::uint32_t raw_len, std::uint32_t reference = archive::NONE) {
  // The `false` marks the pack as not raw, and the empty list gives it no chunks, so there is
  // nothing to filter in it.
  return {std::move(frame), raw_len, false, {}, reference};
}

TEST(DecodePack, ReturnsARawPackWithoutCopyingIt) {
  TempDir dir;
  const ByteVector content = random_bytes(1000, 1);
  const archive::Archive archive = archive_of(dir, {raw_pack(random_bytes(10, 2)), raw_pack(content)});
  const auto decoded = decode(archive, 1, std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->is_owned());
  // The view must start inside the mapping: 8 bytes of magic, which `archive_of` writes first,
  // then the 10 bytes of pack 0.
  EXPECT_EQ(decoded->bytes().data(), archive.bytes().data() + 8 + 10);
  EXPECT_EQ(ByteVector(decoded->bytes().begin(), decoded->bytes().end()), content);
}

TEST(DecodePack, DecodesPlainAndDependentFrames) {
  TempDir dir;
  const ByteVector empty;
  // Random bytes do not compress on their own, only against the reference.
  const ByteVector first = random_bytes(100'000, 1);
  ByteVector second = first;
  // One flipped bit in the middle leaves long matches on both sides, so pack 3 shrinks to almost
  // nothing once pack 0 serves as its prefix.
  second[50'000] ^= 1;
  const ByteVector plain = text_like(20'000, 2);
  const archive::Archive archive =
      archive_of(dir, {frame_pack(frame_of(first), len(first)), frame_pack(frame_of(empty), 0),
                       frame_pack(frame_of(plain, {.content_size = false}), len(plain)),
                       frame_pack(frame_of(second, {.prefix = Bytes(first)}), len(second), 0)});

  // Pack 3's case below holds a view of this result's bytes, so it has to stay alive until the
  // loop ends.
  const auto reference = decode(archive, 0, std::nullopt);
  ASSERT_TRUE(reference);
  struct Case {
    std::uint32_t p;
    std::optional<Bytes> reference;
    const ByteVector& content;
  };
  const Case cases[] = {
      {0, std::nullopt, first}, {1, std::nullopt, empty}, {2, std::nullopt, plain}, {3, reference->bytes(), second}};
  for (const Case& c : cases) {
    const auto decoded = decode(archive, c.p, c.reference);
    ASSERT_TRUE(decoded) << "pack " << c.p << ": " << decoded.error().message();
    EXPECT_TRUE(decoded->is_owned());
    EXPECT_EQ(ByteVector(decoded->bytes().begin(), decoded->bytes().end()), c.content) << "pack " << c.p;
  }
  // Decoding correctly does not show that the prefix mattered. The 100,000 random bytes would take
  // about as many without it, and here they must fit in fewer than 1000.
  EXPECT_LT(archive.stored_pack(3).size() * 100, second.size()) << "the reference was not used";
}

TEST(DecodePack, CompressPlainPackFramesDecode) {
  TempDir dir;
  const ByteVector content = text_like(3'000'000, 3);
  ByteVector frame;
  // The content has to come out as a frame, because `frame_pack` stores it as a compressed pack.
  ASSERT_EQ(compress_plain_pack(content, 6, frame), PlainPackForm::Frame);
  const archive::Archive archive = archive_of(dir, {frame_pack(frame, len(content))});
  const auto decoded = decode(archive, 0, std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(ByteVector(decoded->bytes().begin(), decoded->bytes().end()), content);
}

// Each case changes one thing about a good pack: the recorded length, the frame's bytes or the
// reference. Message and causes are compared whole, so a change of wording in the decoder shows up
// here.
TEST(DecodePack, RejectsDamagedPacks) {
  const ByteVector content = text_like(1000, 4);
  const ByteVector other = text_like(5000, 5);
  const ByteVector sized = frame_of(content);
  // Without a size in the header, a wrong `raw_len` can't be seen up front and shows only once the
  // frame is decompressed.
  const ByteVector unsized = frame_of(content, {.content_size = false});
  const ByteVector dependent = frame_of(content, {.prefix = Bytes(other)});
  const ByteVector dependent_unsized = frame_of(content, {.prefix = Bytes(other), .content_size = false});
  const std::uint32_t n = len(content);

  struct Case {
    std::string name;
    std::vector<StoredPack> packs;
    std::uint32_t p;
    // A view into `other`, which is declared before the cases and so outlives them.
    std::optional<Bytes> reference;
    std::string message;
    std::vector<std::string> causes;
  };
  // Causes carry zstd's text where zstd itself gave up, and stay empty for mismatched sizes or a
  // missing reference. With n = 1000, the unsized frame recorded as 1001 bytes decodes to 1000 and
  // has the wrong length, while recorded as 999 it overruns the output and zstd reports that. A
  // dependent frame must state its size: the one without is refused although its reference and
  // length are right.
  const std::vector<Case> cases = {
      {"declared size above raw_len", {frame_pack(sized, n - 1)}, 0, std::nullopt, "pack 0 corrupt", {}},
      {"declared size below raw_len", {frame_pack(sized, n + 1)}, 0, std::nullopt, "pack 0 corrupt", {}},
      {"not a frame",
       {frame_pack(random_bytes(100, 6), n)},
       0,
       std::nullopt,
       "pack 0 corrupt",
       {zstd_text(ZSTD_error_prefix_unknown)}},
      {"truncated frame",
       {raw_pack(other), frame_pack(ByteVector(sized.begin(), sized.end() - 10), n)},
       1,
       std::nullopt,
       "pack 1 corrupt",
       {zstd_text(ZSTD_error_srcSize_wrong)}},
      {"unsized frame one byte short", {frame_pack(unsized, n + 1)}, 0, std::nullopt, "pack 0 wrong length", {}},
      {"unsized frame one byte long",
       {frame_pack(unsized, n - 1)},
       0,
       std::nullopt,
       "pack 0 corrupt",
       {zstd_text(ZSTD_error_dstSize_tooSmall)}},
      {"dependent pack without its reference",
       {raw_pack(other), raw_pack(other), frame_pack(dependent, n, 0)},
       2,
       std::nullopt,
       "pack 2: reference pack not supplied",
       {}},
      {"dependent frame without content size",
       {raw_pack(other), raw_pack(other), frame_pack(dependent_unsized, n, 0)},
       2,
       Bytes(other),
       "pack 2 corrupt",
       {}},
      {"dependent frame of another size",
       {raw_pack(other), raw_pack(other), frame_pack(dependent, n + 1, 0)},
       2,
       Bytes(other),
       "pack 2 corrupt",
       {}},
      {"dependent frame given a reference too short",
       {raw_pack(other), raw_pack(other), frame_pack(dependent, n, 0)},
       2,
       Bytes(other).last(100),
       "pack 2 corrupt",
       {zstd_text(ZSTD_error_corruption_detected)}},
  };
  for (const Case& c : cases) {
    // `archive_of` writes to the same file name each time, so each case gets its own directory.
    // Declared before the archive, it is destroyed after the mapping.
    TempDir dir;
    const archive::Archive archive = archive_of(dir, c.packs);
    const auto decoded = decode(archive, c.p, c.reference);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name;
    EXPECT_EQ(decoded.error().causes(), c.causes) << c.name;
  }
}

TEST(DecompressWithPrefix, ProducesExactlyTheExpectedLength) {
  const ByteVector prefix = text_like(10'000, 7);
  const ByteVector content = text_like(3'000, 8);
  const ByteVector frame = frame_of(content, {.prefix = Bytes(prefix), .content_size = false});
  struct Case {
    std::size_t n;
    std::optional<std::string> error;
  };
  // The frame carries no size, so `n` is all the decoder has to go by: 3000 succeeds, 3001 leaves
  // a byte unfilled and 2999 has no room for the last one.
  const Case cases[] = {{content.size(), std::nullopt},
                        {content.size() + 1, "wrong length"},
                        {content.size() - 1, zstd_text(ZSTD_error_dstSize_tooSmall)}};
  for (const Case& c : cases) {
    const auto decoded = decompress_with_prefix(frame, prefix, c.n);
    if (c.error) {
      ASSERT_FALSE(decoded) << c.n;
      EXPECT_EQ(decoded.error().message(), *c.error);
    } else {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*decoded, content);
    }
  }
}

TEST(DecompressWithPrefix, FailsWithoutThePrefix) {
  const ByteVector prefix = text_like(10'000, 9);
  const ByteVector content = text_like(3'000, 10);
  const ByteVector frame = frame_of(content, {.prefix = Bytes(prefix)});
  EXPECT_EQ(decompress_with_prefix(frame, prefix, content.size()), content);
  // The frame holds matches that reach back into the prefix, and with an empty one they point at
  // nothing.
  EXPECT_FALSE(decompress_with_prefix(frame, {}, content.size()));
}

TEST(PackContent, CopiesBorrowedBytesBeforeTheyChange) {
  const ByteVector source = {1, 2, 3};
  PackContent content = PackContent::borrowed(source);
  EXPECT_FALSE(content.is_owned());
  // This span is kept to the end of the test, where a second call must return the same address.
  const auto bytes = content.make_mutable();
  bytes[0] = 7;
  EXPECT_TRUE(content.is_owned());
  EXPECT_EQ(source, (ByteVector{1, 2, 3}));
  EXPECT_EQ(ByteVector(content.bytes().begin(), content.bytes().end()), (ByteVector{7, 2, 3}));
  // Once owned, changes go to the same buffer.
  EXPECT_EQ(content.make_mutable().data(), bytes.data());
}

// `PackContent` hands out a view of a buffer it may own, so a move has to carry both along. Equal
// addresses show that the buffer was passed on and not copied, for move construction as well as
// for assignment.
TEST(PackContent, MovesKeepTheViewOnTheBuffer) {
  PackContent first = PackContent::owned({4, 5, 6});
  const std::uint8_t* data = first.bytes().data();
  PackContent second = std::move(first);
  EXPECT_EQ(second.bytes().data(), data);
  EXPECT_TRUE(second.is_owned());
  EXPECT_TRUE(first.bytes().empty());  // the moved-from state is part of the contract
  PackContent third;
  third = std::move(second);
  EXPECT_EQ(third.bytes().data(), data);
  EXPECT_EQ(ByteVector(third.bytes().begin(), third.bytes().end()), (ByteVector{4, 5, 6}));
}

}  // namespace
}  // namespace kelp::packs
