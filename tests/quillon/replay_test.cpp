#include "quillon/replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "quillon/hash_schemes.hpp"
#include "token_streams.hpp"

namespace kelp::quillon {
namespace {

using testing::mispredicted;
using testing::read_stream;
using testing::sample_binary;
using testing::sample_text;
using testing::zlib_deflate;

// Hand-made samples start with "_": zlib never refers back to a stream's first
// byte, and neither does a replay unless the stream was seen to.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// zlib's level 6 with the default memory level, greedy or lazy.
DeflateParams zlib_params(Matching matching) {
  DeflateParams params;
  params.hash_scheme = HashScheme::Zlib;
  params.hash_mask = 0x7FFF;
  params.hash_shift = 5;
  params.window_bits = 15;
  params.nice_length = 258;
  params.longest_length3_distance = 4096;
  params.max_chain = 128;
  params.shortest_length = 3;
  params.block_capacity = 16383;
  params.matching = matching;
  if (matching == Matching::Lazy) {
    params.good_length = 8;
    params.max_lazy = 16;
  }
  params.zlib_compatible = true;
  return params;
}

TEST(HashSchemes, ReferenceValuesOfEveryScheme) {
  struct Case {
    HashScheme scheme;
    std::uint16_t mask;
    std::uint32_t shift;
    std::uint32_t value;
  };
  // Computed independently from the bytes "abcd".
  const Case cases[] = {{HashScheme::Zlib, 0x7FFF, 5, 2083},   {HashScheme::Zlib, 0x7FF, 4, 1859},
                        {HashScheme::Zlib, 0xFFFF, 6, 2275},   {HashScheme::TwelveBit, 0, 0, 592},
                        {HashScheme::Multiplicative, 0, 0, 44705}, {HashScheme::Dual, 0, 0, 44705},
                        {HashScheme::Golden, 0, 0, 25357},     {HashScheme::ThreeTable, 0, 0, 18214},
                        {HashScheme::Crc32c, 0, 0, 16886}};
  const std::vector<std::uint8_t> abcd = bytes("abcd");
  for (const Case& test : cases) {
    DeflateParams params;
    params.hash_scheme = test.scheme;
    params.hash_mask = test.mask;
    params.hash_shift = test.shift;
    EXPECT_EQ(hashing::hash_value(params, abcd.data()), test.value) << static_cast<int>(test.scheme);
  }
  EXPECT_EQ(hashing::DualHash::short_hash(abcd.data()), 27984u);
}

TEST(HashSchemes, ThreeTablesArePinnedAndBelow32768) {
  // The tables are part of the format: these are splitmix64's outputs for the
  // documented seed.
  EXPECT_EQ(hashing::THREE_TABLES[0][0], 11504);
  EXPECT_EQ(hashing::THREE_TABLES[1][0], 9798);
  EXPECT_EQ(hashing::THREE_TABLES[2][0], 18449);
  EXPECT_EQ(hashing::THREE_TABLES[2][255], 7194);
  for (const auto& table : hashing::THREE_TABLES) {
    for (const std::uint16_t value : table) EXPECT_LT(value, 32768);
  }
}

TEST(Replay, MatchResultNames) {
  EXPECT_EQ(match_result_name(MatchResult::Success), "Success");
  EXPECT_EQ(match_result_name(MatchResult::NoInput), "NoInput");
  EXPECT_EQ(match_result_name(MatchResult::NoMoreMatchesFound), "NoMoreMatchesFound");
}

// The point of the replay: zlib's streams, at every level, are predicted token
// for token, also under the filtered strategy (which PNG encoders use). The
// samples exceed 64 KiB, so the chains rebase on the way.
TEST(Replay, PredictsZlibStreamsExactly) {
  const std::vector<std::uint8_t> samples[] = {sample_text(200000, 1), sample_binary(200000, 2)};
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
    for (const std::vector<std::uint8_t>& sample : samples) {
      for (int level = 1; level <= 9; ++level) {
        const ReadPiece piece = read_stream(zlib_deflate(sample, {.level = level, .strategy = strategy}));
        ASSERT_EQ(piece.plain, sample);
        const Expected<DeflateParams> params = estimate(piece.blocks, piece.plain);
        ASSERT_TRUE(params.has_value()) << params.error().message;
        EXPECT_EQ(mispredicted(*params, piece.blocks, piece.plain), 0u) << "level " << level << " strategy " << strategy;
      }
    }
  }
}

TEST(Replay, PredictsZlibStreamsOfOtherMemoryLevels) {
  const std::vector<std::uint8_t> sample = sample_text(200000, 3);
  for (const int memory_level : {4, 7, 9}) {
    const ReadPiece piece = read_stream(zlib_deflate(sample, {.level = 6, .memory_level = memory_level}));
    const Expected<DeflateParams> params = estimate(piece.blocks, piece.plain);
    ASSERT_TRUE(params.has_value()) << params.error().message;
    EXPECT_EQ(mispredicted(*params, piece.blocks, piece.plain), 0u) << "memory level " << memory_level;
  }
}

// Pieces arrive one after another; positions at the end of a piece enter the
// chains when the next piece's bytes arrive, so the chains, and every rank that
// hops counts from them, are those of one whole piece.
TEST(Replay, PiecesBuildTheSameChainsAsOneAppend) {
  const std::vector<std::uint8_t> sample = sample_text(150000, 4);
  const ReadPiece piece = read_stream(zlib_deflate(sample, {.level = 9}));
  const DeflateParams params = *estimate(piece.blocks, piece.plain);
  ReplayCompressor whole(params);
  whole.append(piece.plain);
  ReplayCompressor pieces(params);
  std::uint64_t appended = 0;
  std::size_t compared = 0;
  std::size_t index = 0;
  for (const ParsedBlock& block : piece.blocks) {
    for (const Token& token : block.tokens) {
      // Cut after every 997th token, often right behind a match.
      if (index++ % 997 == 0 || appended < whole.position() + token.length) {
        const std::uint64_t end = std::min<std::uint64_t>(piece.plain.size(), whole.position() + 5000);
        pieces.append(std::span(piece.plain).subspan(appended, end - appended));
        appended = end;
      }
      if (!token.is_literal()) {
        const Expected<std::uint32_t> expected = whole.hops(token.length, token.distance);
        const Expected<std::uint32_t> actual = pieces.hops(token.length, token.distance);
        ASSERT_TRUE(expected.has_value() && actual.has_value());
        EXPECT_EQ(*actual, *expected);
        ++compared;
      }
      whole.advance(token);
      pieces.advance(token);
    }
  }
  EXPECT_GT(compared, 1000u);
}

// Data repeating with a period just below zlib's farthest distance: every match
// is found across several rebases of the 16-bit chains.
TEST(Replay, FindsFarMatchesAcrossRebasing) {
  constexpr std::uint16_t PERIOD = 32000;
  std::mt19937 random(5);
  std::vector<std::uint8_t> data(PERIOD);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  for (int copy = 1; copy < 9; ++copy) data.insert(data.end(), data.begin(), data.begin() + PERIOD);

  DeflateParams params = zlib_params(Matching::Greedy);
  params.max_chain = 4096;
  ReplayCompressor replay(params);
  replay.append(data);
  while (replay.position() <= PERIOD) replay.advance(Token{});
  while (replay.remaining() >= 258) {
    const Token proposal = replay.propose();
    ASSERT_EQ(proposal, (Token{258, PERIOD})) << "at " << replay.position();
    ASSERT_EQ(replay.hops(258, PERIOD), 1u);
    replay.advance(proposal);
  }
}

// hops and hop_match are inverse: a rank turns into a distance and back, for the
// stream's own references and for the deeper entries of every chain walked.
TEST(Replay, HopMatchInvertsHops) {
  const std::vector<std::uint8_t> sample = sample_text(120000, 6);
  const ReadPiece piece = read_stream(zlib_deflate(sample, {.level = 9}));
  ReplayCompressor replay(*estimate(piece.blocks, piece.plain));
  replay.append(piece.plain);
  std::size_t deeper = 0;
  for (const ParsedBlock& block : piece.blocks) {
    for (const Token& token : block.tokens) {
      if (!token.is_literal()) {
        const Expected<std::uint32_t> rank = replay.hops(token.length, token.distance);
        ASSERT_TRUE(rank.has_value()) << rank.error().message;
        EXPECT_EQ(replay.hop_match(token.length, *rank), token.distance);
        for (std::uint32_t k = 2; k <= 4; ++k) {
          const Expected<std::uint16_t> distance = replay.hop_match(3, k);
          if (!distance) break;
          EXPECT_EQ(replay.hops(3, *distance), k);
          ++deeper;
        }
      }
      replay.advance(token);
    }
  }
  EXPECT_GT(deeper, 1000u);
}

TEST(Replay, FailuresNameWhatWasMissing) {
  ReplayCompressor replay(zlib_params(Matching::Greedy));
  replay.append(bytes("_abcdefgh-abcdefgh-xy"));

  const Expected<Token> at_start = replay.propose_reference();
  ASSERT_FALSE(at_start.has_value());
  EXPECT_EQ(at_start.error().kind, ErrorKind::PredictionFailure);
  EXPECT_EQ(at_start.error().message, "Not enough space left to find a reference");

  replay.advance(Token{});
  const Expected<Token> nothing_before = replay.propose_reference();
  ASSERT_FALSE(nothing_before.has_value());
  EXPECT_EQ(nothing_before.error().message, "Didnt find a match NoMoreMatchesFound");

  while (replay.position() < 10) replay.advance(Token{});
  EXPECT_EQ(replay.propose(), (Token{9, 9}));
  EXPECT_EQ(replay.hop_match(9, 1), 9u);

  const Expected<std::uint32_t> wrong_distance = replay.hops(9, 5);
  ASSERT_FALSE(wrong_distance.has_value());
  EXPECT_EQ(wrong_distance.error().kind, ErrorKind::MatchNotFound);
  EXPECT_EQ(wrong_distance.error().message, "no match found");
  const std::vector<std::string>& context = wrong_distance.error().context;
  ASSERT_EQ(context.size(), 3u);
  EXPECT_EQ(context[0], "tried to match length 9 distance 5 at input: position 10, 11 bytes left");
  EXPECT_EQ(context[1].rfind("hash ", 0), 0u);
  EXPECT_EQ(context[2], " dist = 9");

  const Expected<std::uint16_t> no_second = replay.hop_match(9, 2);
  ASSERT_FALSE(no_second.has_value());
  EXPECT_EQ(no_second.error().kind, ErrorKind::MatchNotFound);
  EXPECT_EQ(no_second.error().message, "no match found");
  EXPECT_EQ(replay.hop_match(12, 1).error().message, "not enough data left to match");

  replay.advance(Token{9, 9});
  replay.advance(Token{});
  const Expected<Token> too_short = replay.propose_reference();
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().message, "Not enough space left to find a reference");
}

// Lazy matching: the longer match at p + 1 makes p a literal and is remembered
// for p + 1; p entered the chains for that search, yet no walk at p finds p.
TEST(Replay, LazyMatchingDefersToALongerMatch) {
  ReplayCompressor replay(zlib_params(Matching::Lazy));
  replay.append(bytes("_xabcQ----abcdefgh----xabcdefgh++++"));
  while (replay.position() < 22) replay.advance(Token{});
  EXPECT_EQ(replay.propose(), Token{});
  EXPECT_EQ(replay.propose_reference(), (Token{4, 21}));
  EXPECT_EQ(replay.hops(4, 21), 1u);
  replay.advance(Token{});
  EXPECT_EQ(replay.propose(), (Token{8, 13}));
}

// The dual scheme's three-byte entry of p is the one before p's own early
// insertion: a length-3 reference only that entry reaches stays reachable.
TEST(Replay, DualSchemeReachesPastTheLazyInsertion) {
  DeflateParams params = zlib_params(Matching::Lazy);
  params.hash_scheme = HashScheme::Dual;
  params.far_matches = true;
  params.zlib_compatible = false;
  ReplayCompressor replay(params);
  replay.append(bytes("_xabQ----abcdefgh----xabcdefgh++++"));
  while (replay.position() < 21) replay.advance(Token{});
  EXPECT_EQ(replay.propose(), Token{});
  EXPECT_EQ(replay.propose_reference(), (Token{3, 20}));
  EXPECT_EQ(replay.hops(3, 20), 1u);
  EXPECT_EQ(replay.hop_match(3, 1), 20u);
}

TEST(Replay, DistanceOneOnlyStreamsProposeOnlyDistanceOne) {
  DeflateParams params = zlib_params(Matching::Greedy);
  params.match_mode = 1;
  ReplayCompressor replay(params);
  replay.append(bytes("abcabcabc-aaaaaaaa-abcabc-zzzzzz"));
  std::size_t references = 0;
  while (replay.remaining() > 0) {
    const Token proposal = replay.propose();
    if (!proposal.is_literal()) {
      EXPECT_EQ(proposal.distance, 1u);
      ++references;
    }
    replay.advance(proposal);
  }
  EXPECT_EQ(references, 2u);
}

// Under add policy 3, positions just below every 4 KiB boundary neither search
// nor enter the chains.
TEST(Replay, PolicyThreeSkipsPositionsBelow4KiBBoundaries) {
  DeflateParams params = zlib_params(Matching::Greedy);
  params.add_policy = {3, 0};
  ReplayCompressor replay(params);
  replay.append(std::vector<std::uint8_t>(9000, 'a'));
  while (replay.position() < 4092) replay.advance(Token{});
  EXPECT_EQ(replay.propose(), (Token{258, 1}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(replay.propose().is_literal(), replay.position() % 4096 >= 4093) << replay.position();
    replay.advance(Token{});
  }
  EXPECT_EQ(replay.propose(), (Token{258, 4}));
}

TEST(Replay, StoredBytesEnterTheChains) {
  ReplayCompressor replay(zlib_params(Matching::Greedy));
  replay.append(bytes("_stored bytes, then stored bytes"));
  replay.advance_stored(15);
  EXPECT_EQ(replay.propose(), Token{});
  while (replay.position() < 20) replay.advance(Token{});
  EXPECT_EQ(replay.propose(), (Token{12, 19}));
}

}  // namespace
}  // namespace kelp::quillon
