#include "delta/delta_codec.hpp"

#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd_errors.h>

#include <array>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zstd.hpp"
#include "testing/testing.hpp"

namespace kelp::delta {
namespace {

using testing::edited;
using testing::random_bytes;

// A delta frame the way the encoder makes one: the dictionary loaded by copy with
// zstd's automatic type, one one-shot compression.
ByteVector delta_frame(Bytes dictionary, Bytes content) {
  const CompressionContext ctx(ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_loadDictionary(ctx.get(), dictionary.data(), dictionary.size());
  // The bound covers the worst case of a one-shot compression, so the call cannot fail for lack of
  // room; the buffer is cut to the real size afterwards.
  ByteVector frame(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(ctx.get(), frame.data(), frame.size(), content.data(), content.size());
  // The ASSERT macros need a function returning void, so an error is thrown instead, which
  // GoogleTest reports as a failure of the running test.
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

std::uint32_t len(Bytes bytes) { return static_cast<std::uint32_t>(bytes.size()); }

class DecodeDelta : public ::testing::Test {
 protected:
  // The chunk number matters only for error messages, so tests that expect success leave it at its
  // default.
  Result<ByteVector> decode(Bytes dictionary, Bytes frame, std::uint32_t plain_len, std::uint32_t chunk = 42) {
    return decode_delta(ctx_.get(), dictionary, frame, plain_len, chunk);
  }

  // GoogleTest builds a new fixture for each test, so the context is shared by the decodes of one
  // test but not between tests.
  DecompressionContext ctx_{ZSTD_createDCtx()};
};

TEST_F(DecodeDelta, RestoresTheChunkWithItsDictionary) {
  const ByteVector base = random_bytes(60'000, 1);
  const ByteVector chunk = edited(base, 2);
  const ByteVector frame = delta_frame(base, chunk);
  // Random bytes do not compress by themselves, so a frame below a tenth of the chunk proves that
  // its matches lie in the dictionary. Without this check the test could pass with a decoder that
  // ignores the dictionary.
  ASSERT_LT(frame.size() * 10, chunk.size()) << "the dictionary was not used";
  EXPECT_EQ(decode(base, frame, len(chunk)), chunk);
}

TEST_F(DecodeDelta, ReportsDamageNamingTheChunk) {
  const ByteVector base = random_bytes(60'000, 3);
  const ByteVector chunk = edited(base, 4);
  const ByteVector frame = delta_frame(base, chunk);
  const std::uint32_t n = len(chunk);
  // The message names the chunk, and causes carries zstd's own error text. The dictionary and
  // frame are views, so the buffers they point into must outlive the table.
  struct Case {
    std::string name;
    Bytes dictionary;
    Bytes frame;
    std::uint32_t plain_len;
    std::uint32_t chunk;
    std::string message;
    std::vector<std::string> causes;
  };
  const ByteVector garbage = random_bytes(200, 5);
  // In the last two rows the frame and dictionary are intact and only the expected length is off.
  // With n - 1 the output has no room for the last byte and zstd itself fails. With n + 1 zstd
  // succeeds and the length comparison fails afterwards, hence the other message and the empty
  // causes. The chunk number 4294967293 would come out negative if it were printed as a signed
  // 32-bit value.
  const std::vector<Case> cases = {
      {"dictionary too short for the frame's matches",
       Bytes(base).last(1000),
       frame,
       n,
       42,
       "delta chunk 42 corrupt",
       {ZSTD_getErrorString(ZSTD_error_corruption_detected)}},
      {"not a frame", base, garbage, n, 7, "delta chunk 7 corrupt", {ZSTD_getErrorString(ZSTD_error_prefix_unknown)}},
      {"truncated frame",
       base,
       Bytes(frame).first(frame.size() - 4),
       n,
       0,
       "delta chunk 0 corrupt",
       {ZSTD_getErrorString(ZSTD_error_srcSize_wrong)}},
      {"frame one byte longer than the chunk",
       base,
       frame,
       n - 1,
       4294967293u,
       "delta chunk 4294967293 corrupt",
       {ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)}},
      {"frame one byte shorter than the chunk", base, frame, n + 1, 123456, "delta chunk 123456 wrong length", {}},
  };
  for (const Case& c : cases) {
    const auto decoded = decode(c.dictionary, c.frame, c.plain_len, c.chunk);
    // This must stop the test, since a successful result has no error for the next lines to read.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name;
    EXPECT_EQ(decoded.error().causes(), c.causes) << c.name;
  }
}

TEST_F(DecodeDelta, OneContextDecodesManyDeltasInTurn) {
  struct Delta {
    ByteVector dictionary;
    ByteVector chunk;
    ByteVector frame;
  };
  std::vector<Delta> deltas;
  // The dictionaries are 30000, 35000 and 40000 bytes of different random content, so decoding
  // with one left over from another delta cannot give the right chunk.
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    const ByteVector base = random_bytes(30'000 + 5'000 * seed, 10 + seed);
    deltas.push_back({base, edited(base, seed), {}});
  }
  // A dictionary of neighbours and base laid end to end, as delta chunks use.
  ByteVector neighbourhood = random_bytes(20'000, 20);
  append_bytes(neighbourhood, deltas[0].dictionary);
  // The first part resembles the neighbour and the second the base, so the frame needs matches
  // from both parts of the 50000-byte dictionary.
  ByteVector mixed = edited(Bytes(neighbourhood).first(20'000), 21);
  append_bytes(mixed, edited(deltas[0].dictionary, 22));
  deltas.push_back({neighbourhood, mixed, {}});
  for (Delta& delta : deltas) delta.frame = delta_frame(delta.dictionary, delta.chunk);

  const ByteVector garbage = random_bytes(100, 30);
  // The second round returns to the first dictionary after the last one was loaded, which a
  // decoder that kept an old dictionary would get wrong.
  for (int round = 0; round < 2; ++round) {
    for (const Delta& delta : deltas) {
      EXPECT_EQ(decode(delta.dictionary, delta.frame, len(delta.chunk)), delta.chunk) << "round " << round;
      // A failed decode leaves nothing behind for the next one.
      EXPECT_FALSE(decode(delta.dictionary, garbage, len(delta.chunk)));
    }
  }
}

TEST_F(DecodeDelta, StartsOverOnAContextLeftInsideAStream) {
  const ByteVector base = random_bytes(30'000, 40);
  const ByteVector chunk = edited(base, 41);
  const ByteVector frame = delta_frame(base, chunk);
  ByteVector sink(chunk.size());
  // Only half of the frame is offered, so zstd consumes it without an error and the context stays
  // in the middle of a frame with a dictionary loaded. The decode below has to drop both before it
  // starts.
  ZSTD_inBuffer in{frame.data(), frame.size() / 2, 0};
  ZSTD_outBuffer out{sink.data(), sink.size(), 0};
  ZSTD_DCtx_loadDictionary(ctx_.get(), base.data(), base.size());
  ASSERT_FALSE(ZSTD_isError(ZSTD_decompressStream(ctx_.get(), &out, &in)));
  EXPECT_EQ(decode(base, frame, len(chunk)), chunk);
}

// A structured zstd dictionary trained on samples like `sample(i)`.
ByteVector trained_dictionary(const std::vector<ByteVector>& samples) {
  // The trainer takes all samples laid end to end in one buffer, with their sizes in a separate
  // array in the same order.
  ByteVector joined;
  std::vector<std::size_t> sizes;
  for (const ByteVector& sample : samples) {
    append_bytes(joined, sample);
    sizes.push_back(sample.size());
  }
  // 16 KiB is the most the trainer may write; it returns the size it used.
  ByteVector dictionary(16 * 1024);
  const std::size_t n = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), joined.data(), sizes.data(),
                                              static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) throw std::runtime_error(ZDICT_getErrorName(n));
  dictionary.resize(n);
  return dictionary;
}

TEST_F(DecodeDelta, ReadsADictionaryWithZstdsMagicAsAStructuredOne) {
  // Records sharing long fields, the kind of data a trained dictionary helps.
  const ByteVector fields = random_bytes(4096, 50);
  std::vector<ByteVector> samples;
  std::mt19937_64 generator(51);
  for (int i = 0; i < 400; ++i) {
    ByteVector sample;
    for (int f = 0; f < 8; ++f) {
      // The offset is a multiple of 64 from 0 to 4032, so the 64-byte field always ends within the
      // 4096 bytes. Each sample is 8 * (64 + 4) = 544 bytes, and the four random bytes after each
      // field keep the records from being mere copies of one another.
      const std::size_t at = generator() % 64 * 64;
      append_bytes(sample, Bytes(fields).subspan(at, 64));
      append_le<std::uint32_t>(sample, static_cast<std::uint32_t>(generator()));
    }
    samples.push_back(std::move(sample));
  }
  const ByteVector dictionary = trained_dictionary(samples);
  // Without the magic number zstd would load the dictionary as raw content, and the round trip
  // would not test the structured form.
  ASSERT_EQ(load_le<std::uint32_t>(dictionary.data()), static_cast<std::uint32_t>(ZSTD_MAGIC_DICTIONARY));

  const ByteVector& chunk = samples[7];
  EXPECT_EQ(decode(dictionary, delta_frame(dictionary, chunk), len(chunk)), chunk);

  // Read as raw content this would load; read as a structured dictionary it cannot.
  ByteVector fake = random_bytes(5000, 52);
  // The magic number makes zstd parse the rest as a structured dictionary, and random bytes do not
  // form one.
  store_le<std::uint32_t>(fake.data(), ZSTD_MAGIC_DICTIONARY);
  // This frame is made without a dictionary and is sound by itself, so only loading the fake
  // dictionary can fail.
  const ByteVector plain_frame = delta_frame({}, chunk);
  const auto decoded = decode(fake, plain_frame, len(chunk));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().causes().empty());
  // The failure concerns the dictionary and not the frame, so the message must not blame the delta
  // chunk.
  EXPECT_EQ(decoded.error().message().find("delta chunk"), std::string::npos) << decoded.error().message();
}

// Derives from the decoder fixture so that accepted frames can be decoded with the same helper,
// while the tests get a group name of their own.
class TryDelta : public DecodeDelta {};

TEST_F(TryDelta, AcceptedDeltasDecodeToTheChunk) {
  const ByteVector base = random_bytes(16'384, 60);
  const ByteVector chunk = edited(base, 61);
  const auto frame = try_delta(base, chunk, {});
  ASSERT_TRUE(frame);
  // The bound is 5 % of the chunk. As the chunk does not compress by itself, such a frame also
  // meets the stricter 15 % limit used below.
  EXPECT_LT(frame->size() * 20, chunk.size());
  EXPECT_EQ(decode(base, *frame, len(chunk)), chunk);

  // The cold tier's tight re-encoding keeps the smaller frame, never a larger one.
  const auto tight = try_delta(base, chunk, {.accept_percent = 15, .tight_level = 19});
  ASSERT_TRUE(tight);
  EXPECT_LE(tight->size(), frame->size());
  EXPECT_EQ(decode(base, *tight, len(chunk)), chunk);
}

// The tight frame replaces the trial's whenever it is shorter, by one byte or by
// many, and never when it is not: the result is the shorter of the two frames.
TEST_F(TryDelta, TheColdTierKeepsTheShorterOfTheTrialAndTightFrames) {
  const CompressionContext tight(ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(tight.get(), ZSTD_c_windowLog, 20);
  ZSTD_CCtx_setParameter(tight.get(), ZSTD_c_hashLog, 17);
  ZSTD_CCtx_setParameter(tight.get(), ZSTD_c_chainLog, 18);
  ZSTD_CCtx_setParameter(tight.get(), ZSTD_c_compressionLevel, 19);
  std::size_t replaced = 0, kept = 0;
  for (std::uint64_t seed = 0; seed < 24; ++seed) {
    const ByteVector base = random_bytes(4096 + seed * 1500, 70 + seed);
    const ByteVector chunk = edited(base, 100 + seed);
    const auto trial = try_delta(base, chunk, {.accept_percent = 15});
    if (!trial) continue;
    ZSTD_CCtx_loadDictionary(tight.get(), base.data(), base.size());
    ByteVector expected(ZSTD_compressBound(chunk.size()));
    expected.resize(ZSTD_compress2(tight.get(), expected.data(), expected.size(), chunk.data(), chunk.size()));
    if (expected.size() >= trial->size()) expected = *trial;
    (expected == *trial ? kept : replaced) += 1;

    const auto frame = try_delta(base, chunk, {.accept_percent = 15, .tight_level = 19});
    ASSERT_TRUE(frame) << "seed " << seed;
    EXPECT_EQ(*frame, expected) << "seed " << seed << ": trial frame of " << trial->size() << " bytes";
  }
  EXPECT_GT(replaced, 0u);
}

TEST_F(TryDelta, BothAcceptanceTestsMustPass) {
  const ByteVector base = random_bytes(16'384, 62);
  ByteVector text;
  // The text repeats every 50 records, which is 10 * 9 + 40 * 10 = 490 bytes, so it compresses
  // well without a dictionary.
  for (int i = 0; text.size() < 16'384; ++i) append_bytes(text, as_bytes("record " + std::to_string(i % 50) + "\n"));
  struct Case {
    const char* name;
    Bytes dictionary;
    Bytes chunk;
    unsigned accept_percent;
    bool accepted;
  };
  const ByteVector near = edited(base, 63);
  const ByteVector unrelated = random_bytes(16'384, 64);
  // The first test wants the frame below half the chunk, the second below accept_percent of the
  // chunk's own level-1 size. Each rejected row fails just one of them by design: 1'000'000 %
  // rules out the second test as the reason, and the repeated text rules out the first. At 1000 %
  // the same text is accepted, because the frame may then be ten times that size.
  const Case cases[] = {
      {"near-duplicate", base, near, 50, true},
      {"nothing may pass the second test at 0 %", base, near, 0, false},
      // Incompressible and unlike the dictionary: the frame is not half the chunk,
      // however lenient the second test.
      {"unrelated random content", base, unrelated, 1'000'000, false},
      // Compresses well by itself: the first test passes, but the dictionary adds
      // nothing, so the frame is not half of the chunk's own level-1 size.
      {"compressible on its own", base, text, 50, false},
      {"compressible on its own, lenient bound", base, text, 1000, true},
  };
  for (const Case& c : cases) {
    const auto frame = try_delta(c.dictionary, c.chunk, {.accept_percent = c.accept_percent});
    EXPECT_EQ(frame.has_value(), c.accepted) << c.name;
    if (frame) {
      EXPECT_EQ(decode(c.dictionary, *frame, len(c.chunk)), ByteVector(c.chunk.begin(), c.chunk.end())) << c.name;
    }
  }
}

TEST_F(TryDelta, ADictionaryZstdCannotLoadRejectsTheChunk) {
  ByteVector fake = random_bytes(5000, 65);
  store_le<std::uint32_t>(fake.data(), ZSTD_MAGIC_DICTIONARY);
  // The chunk is a near-duplicate of the fake dictionary, so the rejection comes from the failed
  // load and not from a poor match. It is reported as no frame, so the caller can go on to another
  // base.
  EXPECT_FALSE(try_delta(fake, edited(fake, 66), {}));
  // The thread's contexts still work afterwards.
  const ByteVector base = random_bytes(8'000, 67);
  EXPECT_TRUE(try_delta(base, edited(base, 68), {}));
}

}  // namespace
}  // namespace kelp::delta
