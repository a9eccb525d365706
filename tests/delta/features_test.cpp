/*
 * Checks the delta feature code against slow, separately written versions of the same arithmetic.
 * The gear table is regenerated from its generator, the super-features are recomputed by a plain
 * loop over that table, and the piece hashes are rebuilt from a chunker run over the whole
 * content. Other tests measure how well similar or shifted data still matches. Inputs come from
 * numbered seeds, so a failure repeats exactly.
 */
#include "delta/features.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "delta/feature_gear.hpp"
#include "support/fastcdc.hpp"
#include "testing/testing.hpp"

namespace kelp::delta {
namespace {

using delta::detail::FEATURE_GEAR;
using testing::random_bytes;

constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15;

// splitmix64 as a generator: state advances by the golden ratio, then is mixed.
std::uint64_t splitmix_next(std::uint64_t& state) {
  state += GOLDEN;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

TEST(FeatureGear, IsSplitmix64SeededWithTheGoldenRatio) {
  EXPECT_EQ(FEATURE_GEAR[0], 0x6e789e6aa1b965f4u);
  EXPECT_EQ(FEATURE_GEAR[1], 0x06c45d188009454fu);
  EXPECT_EQ(FEATURE_GEAR[2], 0xf88bb8a8724c81ecu);
  EXPECT_EQ(FEATURE_GEAR[255], 0xcbdc6d34b7c7534du);
  // The state is advanced before it is mixed, so entry 0 is the mix of twice GOLDEN, not of GOLDEN
  // itself.
  std::uint64_t state = GOLDEN;
  for (const std::uint64_t entry : FEATURE_GEAR) EXPECT_EQ(entry, splitmix_next(state));
}

// The super-features written out the long way, one feature and one super-feature
// at a time, as an independent check of the fast loop.
SuperFeatures reference_features(Bytes chunk) {
  // Each constant serves twice: feature k multiplies by MULT[k] and adds MULT[11 - k], so feature
  // 0 pairs the first with the last. Reordering the table changes every feature.
  static constexpr std::uint64_t MULT[12] = {
      0x9e3779b97f4a7c15, 0xbf58476d1ce4e5b9, 0x94d049bb133111eb, 0xd6e8feb86659fd93,
      0xa0761d6478bd642f, 0xe7037ed1a0b428db, 0x8ebc6af09c88c6e3, 0x589965cc75374cc3,
      0x1d8e4e27c47d124f, 0xc2b2ae3d27d4eb4f, 0x165667b19e3779f9, 0x27d4eb2f165667c5};
  struct Group {
    std::uint64_t tag;
    std::vector<int> features;
  };
  // A group's position here is its index in `sf`, so the order matters as much as the tags. The
  // groups of four, of three and of two each cover all twelve features once.
  static const std::vector<Group> groups = {
      {1, {0, 1, 2, 3}}, {2, {4, 5, 6, 7}}, {3, {8, 9, 10, 11}},   {474, {0, 1, 2}}, {475, {3, 4, 5}},
      {476, {6, 7, 8}},  {477, {9, 10, 11}}, {343, {0, 1}},         {344, {2, 3}},    {345, {4, 5}},
      {346, {6, 7}},     {347, {8, 9}},      {348, {10, 11}}};
  SuperFeatures out;
  if (chunk.size() < 512) return out;
  std::vector<std::uint64_t> samples;
  std::uint64_t h = 0;
  for (const std::uint8_t b : chunk) {
    // Doubling shifts a byte's contribution out after 64 steps, so a hash depends on at most the
    // last 64 bytes.
    h = 2 * h + FEATURE_GEAR[b];
    // The top six bits must be zero, which on random data picks about one position in 64: some 64
    // samples in 4096 bytes.
    if ((h >> 58) == 0) samples.push_back(h);
  }
  if (samples.size() < 4) return out;
  std::uint64_t f[12] = {};
  for (int k = 0; k < 12; ++k) {
    // A maximum ignores the order and repetition of samples, so a local edit changes a feature
    // only if it removes or adds a winning sample.
    for (const std::uint64_t s : samples) f[k] = std::max(f[k], std::rotl(s * MULT[k] + MULT[11 - k], 5 * k));
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::uint64_t x = groups[i].tag;
    for (const int k : groups[i].features) x = std::rotl((x ^ f[k]) * 0x100000001b3, 23);
    out.sf[i] = x;
  }
  out.valid = true;
  return out;
}

TEST(SuperFeatures, MatchTheLongWayOnAssortedContent) {
  ByteVector text;
  for (int i = 0; text.size() < 20000; ++i) append_bytes(text, as_bytes("line " + std::to_string(i * 7919) + "\n"));
  for (const ByteVector& chunk : {random_bytes(512, 1), random_bytes(4096, 2), random_bytes(70000, 3), text}) {
    const SuperFeatures fast = compute_super_features(chunk);
    const SuperFeatures slow = reference_features(chunk);
    // Guards the comparison below: two invalid results could agree without testing anything.
    ASSERT_TRUE(slow.valid);
    EXPECT_TRUE(fast.valid);
    EXPECT_EQ(fast.sf, slow.sf);
  }
}

TEST(SuperFeatures, ShortChunksAndFewSamplesHaveNone) {
  EXPECT_FALSE(compute_super_features(random_bytes(511, 4)).valid);
  EXPECT_FALSE(compute_super_features({}).valid);
  // A chunk of one repeated byte: from the 64th byte on the rolling hash keeps one
  // value, so either every later position is a sample or none is.
  int valid = 0;
  for (int b = 0; b < 256; ++b) {
    // After n bytes with table entry g the hash is g * (2^n - 1), which modulo 2^64 settles at -g
    // once n reaches 64.
    const ByteVector same(4096, static_cast<std::uint8_t>(b));
    const SuperFeatures features = compute_super_features(same);
    EXPECT_EQ(features.valid, reference_features(same).valid) << b;
    EXPECT_EQ(features.sf, reference_features(same).sf) << b;
    // The repeated sample adds nothing new: a shorter run of the same byte has the
    // same features.
    EXPECT_EQ(features.sf, compute_super_features(ByteVector(600, static_cast<std::uint8_t>(b))).sf) << b;
    valid += features.valid;
  }
  EXPECT_GT(valid, 0);
  EXPECT_LT(valid, 256);
}

TEST(SuperFeatures, NearDuplicatesShareMostValues) {
  const ByteVector base = random_bytes(16384, 5);
  std::mt19937_64 random(6);
  int shared = 0;
  for (int trial = 0; trial < 50; ++trial) {
    ByteVector edited = base;
    // XOR with a nonzero value guarantees that the byte really changes.
    edited[random() % edited.size()] ^= 0x41;
    const auto a = compute_super_features(base);
    const auto b = compute_super_features(edited);
    for (std::size_t i = 0; i < SUPER_FEATURE_COUNT; ++i) shared += a.sf[i] == b.sf[i];
  }
  // At least 521 of the 650 comparisons (50 trials of 13 values) must agree, just over 80%.
  EXPECT_GT(shared, 50 * 13 * 8 / 10);
  EXPECT_NE(compute_super_features(base).sf, compute_super_features(random_bytes(16384, 7)).sf);
}

TEST(PieceHash, FoldsLengthWordsAndBytes) {
  EXPECT_EQ(piece_hash({}), GOLDEN ^ (GOLDEN >> 31));
  const ByteVector nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Nine bytes make one little-endian word, with byte 1 lowest, and one leftover byte, which is
  // folded with a different multiplier and no rotation.
  std::uint64_t h = 9 ^ GOLDEN;
  h = std::rotl((h ^ 0x0807060504030201) * 0xbf58476d1ce4e5b9, 29);
  h = (h ^ 9) * 0x94d049bb133111eb;
  EXPECT_EQ(piece_hash(nine), h ^ (h >> 31));
}

// Splits `content` into views of the given lengths.
std::vector<Bytes> split(Bytes content, const std::vector<std::size_t>& lengths) {
  std::vector<Bytes> chunks;
  for (const std::size_t length : lengths) {
    chunks.push_back(content.first(length));
    content = content.subspan(length);
  }
  return chunks;
}

TEST(PieceHashes, PiecesGoToTheChunkHoldingTheirFirstByte) {
  const ByteVector content = random_bytes(40000, 8);
  // The 300-byte chunk is shorter than the smallest piece of 512, so at most one piece can start
  // in it.
  const std::vector<Bytes> chunks = split(content, {10000, 300, 20000, 9700});
  const auto hashes = compute_piece_hashes(chunks);
  ASSERT_EQ(hashes.size(), 4u);

  // These parameters must equal the ones compute_piece_hashes cuts with, or the expected pieces
  // would differ.
  const FastCdc pieces(512, 2048, 8192, 0x0000d90103530000, 0x0000590003530000);
  std::vector<std::uint32_t> lengths;
  pieces.split(content, lengths);
  std::vector<std::vector<std::uint64_t>> expected(4);
  std::size_t offset = 0;
  for (const std::uint32_t length : lengths) {
    // The limits are running sums of the chunk lengths. A piece at offset 9900 belongs to chunk 0
    // even if it ends beyond 10000, and its hash covers all its bytes.
    const std::size_t owner = offset < 10000 ? 0 : offset < 10300 ? 1 : offset < 30300 ? 2 : 3;
    expected[owner].push_back(piece_hash(Bytes(content).subspan(offset, length)));
    offset += length;
  }
  EXPECT_EQ(hashes, expected);
  // The last piece is left out because it takes whatever remains and may be shorter than the
  // minimum.
  for (const std::uint32_t length : std::span(lengths).first(lengths.size() - 1)) {
    EXPECT_GE(length, 512u);
    EXPECT_LE(length, 8192u);
  }
}

TEST(PieceHashes, ShiftedContentSharesMostPieces) {
  const ByteVector content = random_bytes(200000, 9);
  ByteVector shifted = random_bytes(77, 10);
  append_bytes(shifted, content);
  const Bytes a_chunk[] = {content};
  const Bytes b_chunk[] = {shifted};
  const auto a = compute_piece_hashes(a_chunk)[0];
  const auto b = compute_piece_hashes(b_chunk)[0];
  std::size_t shared = 0;
  for (const std::uint64_t hash : a) shared += std::ranges::count(b, hash) > 0;
  // Whole-number form of "more than 90%": with 100 pieces, 91 must be found again.
  EXPECT_GT(shared * 10, a.size() * 9);
}

}  // namespace
}  // namespace kelp::delta
