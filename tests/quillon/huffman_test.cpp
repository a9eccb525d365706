#include "quillon/huffman.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelp::quillon {
namespace {

// The Kraft sum of `lengths` in units of 2^-limit: 2^limit for a complete code.
std::uint64_t kraft(const std::vector<std::uint8_t>& lengths, unsigned limit) {
  std::uint64_t sum = 0;
  for (std::uint8_t length : lengths)
    if (length != 0) sum += std::uint64_t{1} << (limit - length);
  return sum;
}

TEST(CodeLengths, FewerThanTwoUsedSymbolsGiveTwoCodesOfOneBit) {
  struct Case {
    std::vector<std::uint32_t> frequencies;
    std::vector<std::uint8_t> lengths;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {1, 1}},     // nothing used: symbols 0 and 1
      {{9, 0, 0, 0}, {1, 1}},     // symbol 0 used: 0 and 1
      {{0, 0, 4, 0}, {1, 0, 1}},  // symbol 2 used: 0 and 2
  };
  for (const Case& c : cases) EXPECT_EQ(code_lengths(c.frequencies, 15), c.lengths);
}

TEST(CodeLengths, BuildsAnOptimalCompleteCodeListedToTheLastUsedSymbol) {
  const std::vector<std::uint32_t> frequencies = {10, 1, 1, 2, 0, 0};
  const std::vector<std::uint8_t> lengths = code_lengths(frequencies, 15);
  EXPECT_EQ(lengths, (std::vector<std::uint8_t>{1, 3, 3, 2}));
}

TEST(CodeLengths, TiesGoToTheShallowerNodeAsDeflateCompressorsBreakThem) {
  // Equal weights: the merged node (depth 1) and a leaf (depth 0) of weight 2
  // tie, and the leaf goes first, which keeps the tree flat.
  const std::vector<std::uint32_t> frequencies = {1, 1, 2, 2};
  EXPECT_EQ(code_lengths(frequencies, 15), (std::vector<std::uint8_t>{2, 2, 2, 2}));
}

TEST(CodeLengths, LimitedLengthsStayACompleteCode) {
  // Fibonacci weights make a tree as deep as there are symbols.
  std::vector<std::uint32_t> frequencies = {1, 1};
  while (frequencies.size() < 19) frequencies.push_back(frequencies[frequencies.size() - 1] + frequencies[frequencies.size() - 2]);
  for (unsigned limit : {7u, 15u}) {
    const std::vector<std::uint8_t> lengths = code_lengths(frequencies, limit);
    ASSERT_EQ(lengths.size(), frequencies.size());
    for (std::uint8_t length : lengths) EXPECT_LE(length, limit);
    EXPECT_EQ(kraft(lengths, limit), std::uint64_t{1} << limit) << "limit " << limit;
    // Heavier symbols never get longer codes.
    for (std::size_t s = 1; s < lengths.size(); ++s) EXPECT_LE(lengths[s], lengths[s - 1]);
  }
}

TEST(CanonicalCodes, AreTheCodesOfRfc1951BitReversed) {
  // The example of RFC 1951, 3.2.2: lengths (3, 3, 3, 3, 3, 2, 4, 4) give
  // 010, 011, 100, 101, 110, 00, 1110, 1111.
  const std::vector<std::uint8_t> lengths = {3, 3, 3, 3, 3, 2, 4, 4};
  const std::vector<std::uint16_t> expected = {0b010, 0b110, 0b001, 0b101, 0b011, 0b00, 0b0111, 0b1111};
  EXPECT_EQ(canonical_codes(lengths), expected);
}

TEST(UsableCode, AcceptsCompleteCodesAndTheIncompleteOnesDeflateAllows) {
  struct Case {
    std::vector<std::uint8_t> lengths;
    bool allow_empty;
    bool usable;
  };
  const Case cases[] = {
      {{1, 1}, false, true},
      {{2, 2, 1}, false, true},
      {{1, 0, 0}, false, true},     // one code of one bit
      {{2, 0, 0}, false, false},    // one longer code
      {{2, 2, 2}, false, false},    // incomplete
      {{1, 1, 1}, false, false},    // over-subscribed
      {{0, 0}, true, true},         // no distance code at all
      {{0, 0}, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_code(c.lengths, c.allow_empty), c.usable);
}

TEST(HuffmanDecoder, DecodesShortAndLongCodesAndRejectsHoles) {
  // Lengths 1..12 plus a second 12: a complete code with codes longer than the
  // table.
  std::vector<std::uint8_t> lengths;
  for (std::uint8_t length = 1; length <= 12; ++length) lengths.push_back(length);
  lengths.push_back(12);
  const std::vector<std::uint16_t> codes = canonical_codes(lengths);
  const HuffmanDecoder decoder(lengths);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const HuffmanDecoder::Entry entry = decoder.decode(codes[s] | (0x5A5Au << lengths[s]));
    EXPECT_EQ(entry.symbol, s);
    EXPECT_EQ(entry.length, lengths[s]);
  }
  const std::vector<std::uint8_t> single = {0, 1};
  EXPECT_EQ(HuffmanDecoder(single).decode(1).length, 0) << "the missing half of a one-code code";
}

}  // namespace
}  // namespace kelp::quillon
