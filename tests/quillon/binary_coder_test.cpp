#include "quillon/binary_coder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace kelp::quillon {
namespace {

// The total updates of a set of integer contexts: one per binary decision while
// no context has reached its saturation.
unsigned decisions(const IntContexts& contexts) {
  unsigned total = 0;
  for (const BitContext& c : contexts.unary) total += c.n;
  for (const BitContext& c : contexts.mantissa) total += c.n;
  return total;
}

TEST(BinaryCoder, NothingEncodesToNoBytesAndDecodesToZeros) {
  const std::vector<std::uint8_t> bytes = BinaryEncoder{}.finish();
  EXPECT_TRUE(bytes.empty());
  BinaryDecoder decoder(bytes);
  BitContext context;
  IntContexts ints;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(decoder.decode_bit(context), 0u);
  EXPECT_EQ(decoder.decode_int(ints), 0u);
}

TEST(BinaryCoder, ContextsAdaptExactly) {
  struct Case {
    unsigned bit;
    std::vector<std::uint16_t> after;  // p after each update
    std::uint16_t limit;               // where it settles
  };
  // Halfway, then a third of the rest, rounding towards minus infinity both ways.
  // Zeros stall 127 short of 65536, where the slowest step, (65536 - p) / 128, is
  // rounded down to nothing; ones fall to the floor of 31.
  const Case cases[] = {{0, {49152, 54613}, 65409}, {1, {16384, 10922}, 31}};
  for (const Case& test : cases) {
    BinaryEncoder encoder;
    BitContext context;
    for (const std::uint16_t expected : test.after) {
      encoder.encode_bit(context, test.bit);
      EXPECT_EQ(context.p, expected) << test.bit;
    }
    for (int i = 0; i < 5000; ++i) encoder.encode_bit(context, test.bit);
    EXPECT_EQ(context.p, test.limit) << test.bit;
    EXPECT_EQ(context.n, 126) << test.bit;
  }
}

TEST(BinaryCoder, IntegersTakeTheirNumberOfDecisions) {
  const std::pair<std::uint32_t, unsigned> cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 4}, {255, 16}, {0xFFFFFFFF, 64}};
  for (const auto& [v, expected] : cases) {
    BinaryEncoder encoder;
    IntContexts contexts;
    encoder.encode_int(contexts, v);
    EXPECT_EQ(decisions(contexts), expected) << v;
    const std::vector<std::uint8_t> bytes = std::move(encoder).finish();
    BinaryDecoder decoder(bytes);
    IntContexts fresh;
    EXPECT_EQ(decoder.decode_int(fresh), v);
  }
}

// A stream of bits and integers drawn from `seed`, where a share `skew` of the bits
// are the likely value: coded, then decoded with fresh contexts in the same order.
void expect_round_trip(std::uint64_t seed, double skew, std::size_t count) {
  std::mt19937_64 random(seed);
  std::bernoulli_distribution likely(skew);
  std::vector<unsigned> bits;
  std::vector<std::uint32_t> ints;
  BinaryEncoder encoder;
  std::array<BitContext, 4> contexts{};
  IntContexts int_contexts;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned bit = likely(random) ? 0 : 1;
    bits.push_back(bit);
    encoder.encode_bit(contexts[i % contexts.size()], bit);
    if (i % 17 == 0) {
      const auto v = static_cast<std::uint32_t>(random() >> (random() % 64));
      ints.push_back(v);
      encoder.encode_int(int_contexts, v);
    }
  }
  const std::vector<std::uint8_t> bytes = std::move(encoder).finish();
  if (!bytes.empty()) {
    EXPECT_NE(bytes.back(), 0) << "trailing zeros are left out";
  }

  BinaryDecoder decoder(bytes);
  std::array<BitContext, 4> decoding{};
  IntContexts int_decoding;
  std::size_t next_int = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(decoder.decode_bit(decoding[i % decoding.size()]), bits[i]) << "seed " << seed << " bit " << i;
    if (i % 17 == 0) {
      ASSERT_EQ(decoder.decode_int(int_decoding), ints[next_int++]) << "seed " << seed;
    }
  }
}

TEST(BinaryCoder, RoundTripsStreamsOfEverySkew) {
  // Near-certain bits keep low close to the top of its range for long stretches,
  // which exercises the held-back 0xFF bytes and the carries through them.
  for (const double skew : {0.5, 0.9, 0.999, 1.0, 0.0}) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) expect_round_trip(seed, skew, 3000);
  }
}

TEST(BinaryCoder, RoundTripsStreamsLongerThanAHandOffBlock) {
  // Random bits cost about one bit each: over 65536 output bytes.
  expect_round_trip(99, 0.5, 700000);
}

TEST(BinaryCoder, DamagedInputDecodesWithoutFailing) {
  const std::vector<std::uint8_t> ones(64, 0xFF);
  BinaryDecoder decoder(ones);
  IntContexts contexts;
  for (int i = 0; i < 10; ++i) (void)decoder.decode_int(contexts);
  BitContext context;
  for (int i = 0; i < 1000; ++i) (void)decoder.decode_bit(context);
}

}  // namespace
}  // namespace kelp::quillon
