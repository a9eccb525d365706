/*
 * Checks the parameters that estimate derives from a stream's parsed blocks and plain bytes. Most
 * streams are built token by token with StreamBuilder, which grows tokens and plain data together,
 * so that one property such as chain depth or block size decides the result; others are real zlib
 * output read back by read_stream. The expected values are largely rows of zlib's own level table.
 * Blocks index into the plain data through their start, so a test that joins blocks by hand must
 * keep both in step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quillon/replay.hpp"
#include "token_streams.hpp"

namespace kelp::quillon {
namespace {

using testing::read_stream;
using testing::sample_text;
using testing::stored_block;
using testing::StreamBuilder;
using testing::zlib_deflate;

// Treats the whole stream as a single block, so the number of tokens in the stream is also the
// size of its largest block.
Expected<DeflateParams> estimate_one(const StreamBuilder& stream, BlockType type = BlockType::Dynamic) {
  const std::vector<ParsedBlock> blocks = {stream.block(type)};
  return estimate(blocks, stream.plain);
}

// `count` tokens: random literals with a four-byte reference to earlier bytes
// every 50 tokens.
StreamBuilder tokens_with_references(std::size_t count) {
  // The fixed seed repeats the same stream on each run. The first 50 literals give the references
  // something to point at, so a count below 50 still yields 50 tokens.
  std::mt19937 random(7);
  StreamBuilder stream;
  stream.random_literals(50, random);
  while (stream.tokens.size() < count) {
    if (stream.tokens.size() % 50 == 0) {
      stream.copy(static_cast<std::uint16_t>(20 + random() % 40), 4);
    } else {
      stream.random_literals(1, random);
    }
  }
  return stream;
}

TEST(Estimate, MemoryLevelAndBlockCapacityFromTheLargestBlock) {
  struct Case {
    std::size_t tokens;
    std::uint16_t capacity;
  };
  // The capacity is the smallest power of two minus one that holds the block: 1023 tokens fit
  // 1023, while 1024 need 2047. The pairs sit on both sides of such a step.
  const Case cases[] = {{16383, 16383}, {16384, 32767}, {100, 127}, {1023, 1023}, {1024, 2047}};
  for (const Case& test : cases) {
    const Expected<DeflateParams> params = estimate_one(tokens_with_references(test.tokens));
    ASSERT_TRUE(params.has_value()) << params.error().message;
    EXPECT_EQ(params->block_capacity, test.capacity) << test.tokens;
  }
}

TEST(Estimate, ZlibDefaultStreamsGetZlibsHashAndRows) {
  const std::vector<std::uint8_t> sample = sample_text(200000, 8);
  struct Case {
    int level;
    Matching matching;
    std::uint32_t max_chain;
    std::uint32_t nice;
  };
  // These are the chain and nice lengths of zlib's level table, where levels 1 to 3 match greedily
  // and levels from 4 up match lazily.
  const Case cases[] = {{1, Matching::Greedy, 4, 8}, {3, Matching::Greedy, 32, 32}, {6, Matching::Lazy, 128, 128},
                        {8, Matching::Lazy, 1024, 258}};
  for (const Case& test : cases) {
    const ReadPiece piece = read_stream(zlib_deflate(sample, {.level = test.level}));
    const Expected<DeflateParams> params = estimate(piece.blocks, piece.plain);
    ASSERT_TRUE(params.has_value()) << params.error().message;
    // Memory level 8 names the same hash as the second candidate, which wins.
    EXPECT_EQ(params->hash_scheme, HashScheme::Zlib);
    // Memory level 8 gives a 15-bit hash. With a shift of 5, a byte has left the hash after three
    // more updates, so it covers exactly three bytes.
    EXPECT_EQ(params->hash_mask, 0x7FFF);
    EXPECT_EQ(params->hash_shift, 5u);
    EXPECT_EQ(params->block_capacity, 16383);
    EXPECT_EQ(params->matching, test.matching) << test.level;
    EXPECT_EQ(params->max_chain, test.max_chain) << test.level;
    EXPECT_EQ(params->nice_length, test.nice) << test.level;
    EXPECT_TRUE(params->zlib_compatible);
    EXPECT_FALSE(params->far_matches);
    EXPECT_EQ(params->window_bits, 15u);
  }
}

// A stream whose one deep reference lies 40 entries down its chain, and whose
// reference into an earlier match of `inner_length` bytes tells the add policy.
StreamBuilder forty_deep(std::uint16_t inner_length) {
  std::mt19937 random(9);
  StreamBuilder stream;
  stream.literal('_');
  stream.random_literals(20, random);
  // With '_' and 20 literals before it, the source is byte 21. After 13 letters and 10 literals
  // the copy starts at byte 44, with distance 23.
  const std::size_t source = stream.plain.size();
  stream.literals("VWXYZabcdefgh");
  stream.random_literals(10, random);
  stream.copy(static_cast<std::uint16_t>(stream.plain.size() - source), inner_length);
  const std::size_t match = stream.plain.size() - inner_length;
  stream.random_literals(10, random);
  // Points one byte inside the earlier match, so it can be found only if positions within a match
  // of `inner_length` bytes entered the chains.
  stream.copy(static_cast<std::uint16_t>(stream.plain.size() - (match + 1)), 3);
  std::size_t first = 0;
  for (int occurrence = 0; occurrence < 41; ++occurrence) {
    stream.random_literals(8, random);
    if (occurrence == 0) first = stream.plain.size();
    stream.literals("QRSX");
    // The byte after "QRSX" differs in each round. The closing five-byte copy therefore fits only
    // the first round, and a chain walk passes the 40 newer ones before reaching it.
    stream.literal(static_cast<std::uint8_t>('0' + occurrence));
  }
  stream.random_literals(8, random);
  stream.copy(static_cast<std::uint16_t>(stream.plain.size() - first), 5);
  stream.random_literals(8, random);
  return stream;
}

// The add policy decides between the greedy and the lazy rows; past the greedy
// rows' bounds, nice length 258 and greedy matching with depth + 1 steps.
TEST(Estimate, AddPolicySelectsGreedyOrLazyRows) {
  const Expected<DeflateParams> greedy = estimate_one(forty_deep(5));
  ASSERT_TRUE(greedy.has_value()) << greedy.error().message;
  // The second value is the length of the match whose inside was referenced, here 5.
  EXPECT_EQ(greedy->add_policy, (AddPolicy{1, 5}));
  EXPECT_EQ(greedy->matching, Matching::Greedy);
  EXPECT_EQ(greedy->nice_length, 258u);
  EXPECT_EQ(greedy->max_chain, 41u);

  const Expected<DeflateParams> lazy = estimate_one(forty_deep(12));
  ASSERT_TRUE(lazy.has_value()) << lazy.error().message;
  EXPECT_EQ(lazy->add_policy, (AddPolicy{0, 0}));
  EXPECT_EQ(lazy->matching, Matching::Lazy);
  // The row of zlib's level 6, the first whose chain limit covers 41 steps: level 5 stops at 32.
  EXPECT_EQ(lazy->nice_length, 128u);
  EXPECT_EQ(lazy->good_length, 8);
  EXPECT_EQ(lazy->max_lazy, 16);
  EXPECT_EQ(lazy->max_chain, 128u);
}

TEST(Estimate, AddPolicyThreeUnlessA4KiBBoundaryIsTouched) {
  std::mt19937 random(10);
  StreamBuilder first_positions;
  first_positions.literal('_');
  first_positions.random_literals(4000, random);
  first_positions.copy(3000, 6);
  first_positions.random_literals(100, random);
  // The copy starts at byte 4001, clear of the last three positions below 4096, and no reference
  // points inside an earlier match.
  EXPECT_EQ(estimate_one(first_positions).value().add_policy, (AddPolicy{3, 0}));

  StreamBuilder at_boundary = first_positions;
  while (at_boundary.plain.size() % 4096 != 4093) at_boundary.random_literals(1, random);
  // Starts at byte 8189, three below 8192. Policy 3 does not search there, so this one reference
  // rules it out.
  at_boundary.copy(2000, 5);
  EXPECT_EQ(estimate_one(at_boundary).value().add_policy, (AddPolicy{4, 0}));
}

TEST(Estimate, StreamsWithoutReferences) {
  std::mt19937 random(11);
  StreamBuilder literals;
  literals.random_literals(500, random);
  struct Case {
    std::vector<ParsedBlock> blocks;
    std::uint8_t match_mode;
    std::uint8_t strategy;
  };
  // All three cases share the same 500 plain bytes, so only the block type can change the match
  // mode and strategy.
  const Case cases[] = {{{stored_block(0, 500)}, 3, 3},
                        {{literals.block(BlockType::Dynamic)}, 2, 0},
                        {{literals.block(BlockType::Fixed)}, 2, 2}};
  for (const Case& test : cases) {
    const Expected<DeflateParams> params = estimate(test.blocks, literals.plain);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->hash_scheme, HashScheme::None);
    EXPECT_EQ(params->window_bits, 0u);
    EXPECT_EQ(params->max_chain, 0u);
    EXPECT_EQ(params->block_capacity, 16386);
    EXPECT_EQ(params->match_mode, test.match_mode);
    EXPECT_EQ(params->strategy, test.strategy);
    EXPECT_TRUE(params->zlib_compatible);
    EXPECT_FALSE(params->far_matches);
  }
}

// Match mode 1 needs every block to hold references of distance 1 only.
TEST(Estimate, DistanceOneOnlyStreams) {
  StreamBuilder runs;
  runs.literal('_');
  for (const char c : std::string("abcdefgh")) {
    runs.literal(static_cast<std::uint8_t>(c));
    // Run lengths stay between 3 and 9: 'a' is 97, which leaves 6 modulo 7 and gives 9, while 'b'
    // gives 3.
    runs.copy(1, static_cast<std::uint16_t>(3 + c % 7));
  }
  const ParsedBlock run_block = runs.block();
  EXPECT_EQ(estimate_one(runs).value().match_mode, 1);

  std::vector<std::uint8_t> plain = runs.plain;
  plain.insert(plain.end(), 10, 'z');
  const std::vector<ParsedBlock> with_stored = {run_block, stored_block(runs.plain.size(), 10)};
  // A stored block holds no references at all, which is enough to leave mode 1.
  EXPECT_EQ(estimate(with_stored, plain).value().match_mode, 0);

  StreamBuilder literals;
  literals.literals("0123456789");
  ParsedBlock literal_block = literals.block();
  // The builder counted from zero, so the block is moved to where its digits will lie behind the
  // runs.
  literal_block.plain_start = runs.plain.size();
  // Drops the ten 'z' bytes of the stored case first; otherwise the block's start would point at
  // them instead of the digits.
  plain.resize(runs.plain.size());
  plain.insert(plain.end(), literals.plain.begin(), literals.plain.end());
  const std::vector<ParsedBlock> with_literals = {run_block, literal_block};
  EXPECT_EQ(estimate(with_literals, plain).value().match_mode, 0);
}

TEST(Estimate, ReachingTheFirstByteIsNotZlib) {
  StreamBuilder stream;
  stream.literals("abcdef");
  // Copies from byte 0 while standing at byte 6. zlib does not refer back to a stream's first
  // byte, so this single reference excludes it.
  stream.copy(6, 6);
  stream.literals("-xyz");
  const Expected<DeflateParams> params = estimate_one(stream);
  ASSERT_TRUE(params.has_value()) << params.error().message;
  EXPECT_TRUE(params->reaches_start);
  EXPECT_FALSE(params->zlib_compatible);
}

TEST(Estimate, FailsWhenNoCandidateReachesTheReferences) {
  struct Case {
    std::uint16_t length;
    std::string message;
  };
  // 5000 equal bytes put the target 4500 entries deep in every chain.
  const Case cases[] = {{3, "no candidate found with reasonable chain length"}, {4, "no candidates found"}};
  for (const Case& test : cases) {
    StreamBuilder stream;
    stream.literal('_');
    for (int i = 0; i < 5000; ++i) stream.literal('a');
    // Starts at byte 5001 and targets byte 501. The 4499 nearer positions match as well, which is
    // deeper than the 4096 steps of zlib's level 9.
    stream.copy(4500, test.length);
    const Expected<DeflateParams> params = estimate_one(stream);
    ASSERT_FALSE(params.has_value());
    EXPECT_EQ(params.error().kind, ErrorKind::NoCompressionCandidates);
    EXPECT_EQ(params.error().message, test.message);
  }
}

}  // namespace
}  // namespace kelp::quillon
