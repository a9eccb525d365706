// The decoder of transformed files: JPEG XL and deflate-container streams fed in
// pieces of any size come back as the original bytes, and every way a stored
// stream can be wrong (cut short, damaged, for a different original) ends in the
// decoder's errors.
#include "xform/xform_decoder.hpp"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <stdexcept>

#include "jpeg_samples.hpp"
#include "testing/testing.hpp"
#include "xform/deflate_container.hpp"
#include "xform/jpeg.hpp"

namespace kelp::testing {
namespace {

// A transformed stream and the original it stands for.
struct Stored {
  // Picks the decoder under test, and in several tests also the error text to expect.
  archive::XformKind kind;
  ByteVector stream;
  ByteVector original;
};

// What a decoder with `size` and `digest` made of `stored`, pushed in pieces of
// 1 to `largest_piece` bytes: the output, or the first error.
Result<ByteVector> decode(const Stored& stored, std::uint64_t size, const Digest& digest,
                          std::size_t largest_piece = SIZE_MAX) {
  // Declared before the decoder because the sink appends to it by reference, so it must outlive
  // the decoder.
  ByteVector out;
  xform::XformDecoder decoder(stored.kind, size, digest, [&](Bytes bytes) -> Result<void> {
    append_bytes(out, bytes);
    return {};
  });
  // Seeded with the piece limit, so a given limit always cuts the same stream at the same places
  // and a failure can be repeated.
  std::mt19937_64 random(largest_piece);
  for (Bytes rest = stored.stream; !rest.empty();) {
    // At least 1, so the loop always advances. With a limit of 7 and 20 bytes left, a piece is 1
    // to 7 bytes; once 7 or fewer are left they go in one push. SIZE_MAX therefore sends the whole
    // stream at once.
    const std::size_t n = largest_piece >= rest.size() ? rest.size() : 1 + random() % largest_piece;
    KELP_TRY(decoder.push(rest.first(n)));
    rest = rest.subspan(n);
  }
  // The output is returned only once this succeeds, so bytes the sink took before a late error are
  // dropped.
  KELP_TRY(decoder.finish());
  return out;
}

// Uses the true size and digest of the original, so only the stream or the way it is cut can make
// the decoding fail.
Result<ByteVector> decode(const Stored& stored, std::size_t largest_piece = SIZE_MAX) {
  return decode(stored, stored.original.size(), blake3(stored.original), largest_piece);
}

Stored stored_jpeg() {
  // The choice of sample is tied to WrongSizeOrDigest, whose expected message names an image of
  // 1024x576.
  const ByteVector& jpeg = jpeg_samples().at(1).bytes;
  return {archive::XformKind::Jpeg, *xform::encode_jpeg(jpeg), jpeg};
}

// A gzip'd tar of system text files, made with the tools Debian ships.
Stored stored_gzip() {
  const TempDir folder;
  EXPECT_TRUE(shell(folder.path(), "tar -cf - -C /usr/share/common-licenses GPL-3 Apache-2.0 | gzip -9 > a.tgz"));
  ByteVector file = read_file(folder / "a.tgz");
  xform::CappedMemory memory;
  auto output = xform::encode_gzip(file, memory);
  EXPECT_TRUE(output);
  // The file is moved only here, after the encoder has read it. A failed encoding leaves the
  // stream empty and is already recorded by the check above.
  return {archive::XformKind::Deflate, output ? std::move(output->stream) : ByteVector(), std::move(file)};
}

// The deflate stream is always present, the JPEG one only when there are samples, so tests loop
// over the list and branch on the kind.
std::vector<Stored> stored_streams() {
  std::vector<Stored> streams = {stored_gzip()};
  if (!jpeg_samples().empty()) streams.push_back(stored_jpeg());
  return streams;
}

const char* kind_name(archive::XformKind kind) { return kind == archive::XformKind::Deflate ? "deflate" : "jpeg"; }

TEST(XformDecoder, StreamsInPiecesDecodeToTheOriginal) {
  for (const Stored& stored : stored_streams()) {
    for (const std::size_t piece : {SIZE_MAX, std::size_t{65536}, std::size_t{7}}) {
      const auto decoded = decode(stored, piece);
      ASSERT_TRUE(decoded) << kind_name(stored.kind) << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, stored.original) << kind_name(stored.kind) << " in pieces of " << piece;
    }
  }
}

TEST(XformDecoder, WrongSizeOrDigest) {
  for (const Stored& stored : stored_streams()) {
    const std::uint64_t size = stored.original.size();
    const Digest digest = blake3(stored.original);
    Digest other = digest;
    // One flipped bit is enough: the size stays right, which leaves the digest as the only thing
    // that can fail.
    other[31] ^= 1;
    // A JPEG of no bytes cannot hold the stream's image.
    const std::string empty = stored.kind == archive::XformKind::Jpeg
                                  ? "jpeg decode failed: 1024x576 image too large for a JPEG of 0 bytes"
                                  : "transformed file decodes past its size";
    // For an original of 1000 bytes, a size of 999 has to fail as output passes it, while 1001 has
    // to fail as a mismatch, although the digest is right in both cases.
    const std::tuple<const char*, std::uint64_t, Digest, std::string> cases[] = {
        {"one byte short", size - 1, digest, "transformed file decodes past its size"},
        {"empty", 0, digest, empty},
        {"one byte more", size + 1, digest, "transformed file: size mismatch"},
        {"other digest", size, other, "transformed file: digest mismatch"},
    };
    for (const auto& [name, expected_size, expected_digest, message] : cases) {
      const auto decoded = decode(stored, expected_size, expected_digest);
      ASSERT_FALSE(decoded) << kind_name(stored.kind) << ": " << name;
      EXPECT_EQ(decoded.error().message(), message) << kind_name(stored.kind) << ": " << name;
    }
  }
}

TEST(XformDecoder, TruncatedStreams) {
  // Taken by value, as the stream is shortened while the original stays whole for the size and
  // digest.
  for (Stored stored : stored_streams()) {
    stored.stream.pop_back();
    const auto decoded = decode(stored);
    ASSERT_FALSE(decoded) << kind_name(stored.kind);
    if (stored.kind == archive::XformKind::Deflate) {
      EXPECT_EQ(decoded.error().message(), "truncated deflate-container stream");
    } else {
      EXPECT_TRUE(decoded.error().message().starts_with("jpeg decode failed: ")) << decoded.error().message();
    }
  }
}

// Damage anywhere in a stored stream is an error, never a crash or a wrong file.
TEST(XformDecoder, MutatedStreamsFail) {
  std::mt19937_64 random(5);
  for (const Stored& stored : stored_streams()) {
    for (int round = 0; round < 60; ++round) {
      // A fresh copy each round, so exactly one byte differs from the good stream.
      Stored mutated = stored;
      const std::size_t at = random() % mutated.stream.size();
      // The mask is 1 to 255, never 0, so the byte always changes.
      mutated.stream[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
      const auto decoded = decode(mutated, 4096);
      // A changed byte may still decode without an error; that passes only if the output equals
      // the original.
      if (decoded) {
        EXPECT_EQ(*decoded, stored.original) << kind_name(stored.kind) << " byte " << at;
      }
    }
  }
}

TEST(XformDecoder, JpegStreamsAboveTheLimit) {
  xform::XformDecoder decoder(archive::XformKind::Jpeg, 1000, Digest{}, [](Bytes) -> Result<void> { return {}; });
  // Four quarters add up to exactly the limit, which is still accepted, and the single byte after
  // them goes over it. This relies on the limit being a multiple of four, as the division rounds
  // down.
  const ByteVector block(xform::MAX_JPEG_SIZE / 4, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(decoder.push(block));
  const std::uint8_t one = 0;
  const auto pushed = decoder.push(Bytes(&one, 1));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "jpeg stream too large");
}

TEST(XformDecoder, SinkErrorsAndExceptions) {
  for (const Stored& stored : stored_streams()) {
    // An error the sink returns comes back unchanged, while an exception it throws becomes an
    // error with a prefix, and running out of memory has its own wording.
    const std::pair<xform::XformDecoder::Sink, const char*> cases[] = {
        {[](Bytes) -> Result<void> { return fail("disk full"); }, "disk full"},
        {[](Bytes) -> Result<void> { throw std::bad_alloc(); }, "transform panicked: out of memory"},
        {[](Bytes) -> Result<void> { throw std::runtime_error("boom"); }, "transform panicked: boom"},
    };
    for (const auto& [sink, message] : cases) {
      xform::XformDecoder decoder(stored.kind, stored.original.size(), blake3(stored.original), sink);
      auto result = decoder.push(stored.stream);
      // The sink's failure may surface in either call, so finish runs only if the push succeeded
      // and the first error is the one checked.
      if (result) result = decoder.finish();
      ASSERT_FALSE(result) << kind_name(stored.kind);
      EXPECT_EQ(result.error().message(), message) << kind_name(stored.kind);
    }
  }
}

}  // namespace
}  // namespace kelp::testing
