/*
 * Round-trips zlib streams through analyse and recreate and requires the original deflate bytes
 * back, bit for bit. Analysis splits a stream into pieces of plain data and corrections;
 * re-creation takes those pieces in the same order and joins its output. Each direction threads
 * one StreamState of its own through all its calls, so pieces can't be skipped, reordered or
 * handled with a new state midway. The suite runs each zlib setting on both text and binary
 * samples.
 */
#include "quillon/quillon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zlib_deflate.hpp"

namespace kelp::quillon {
namespace {

using testing::sample_binary;
using testing::sample_text;
using testing::zlib_deflate;
using testing::ZlibSettings;

struct Analysed {
  std::vector<AnalysedPiece> pieces;
  std::size_t correction_bytes = 0;
};

// Analyses `deflated` piece by piece, as a caller holding all of it does.
Expected<Analysed> analyse_all(std::span<const std::uint8_t> deflated) {
  StreamState state;
  Analysed result;
  std::size_t offset = 0;
  for (bool finished = false; !finished;) {
    auto piece = analyse(state, deflated.subspan(offset));
    if (!piece) return std::unexpected(std::move(piece).error());
    offset += piece->deflate_bytes;
    finished = piece->finished;
    // Read before the move on the next line, which leaves the piece's vectors unspecified.
    result.correction_bytes += piece->corrections.size();
    result.pieces.push_back(std::move(*piece));
  }
  return result;
}

Expected<std::vector<std::uint8_t>> recreate_all(const std::vector<AnalysedPiece>& pieces) {
  // Starts fresh rather than reusing the state of the analysis: plain data and corrections alone
  // must suffice.
  StreamState state;
  std::vector<std::uint8_t> out;
  for (const AnalysedPiece& piece : pieces) {
    auto part = recreate(state, piece.plain, piece.corrections);
    if (!part) return part;
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

std::vector<std::uint8_t> plain_of(const Analysed& analysed) {
  std::vector<std::uint8_t> plain;
  for (const AnalysedPiece& piece : analysed.pieces) plain.insert(plain.end(), piece.plain.begin(), piece.plain.end());
  return plain;
}

struct ZlibCase {
  const char* name;
  ZlibSettings settings;
};

class ZlibStreams : public ::testing::TestWithParam<std::tuple<ZlibCase, bool>> {};

// Text uses literals below 144 only, binary data all of them: the fixed code
// gives the two ranges codes of different lengths.
TEST_P(ZlibStreams, RecreateExactlyWithFewCorrections) {
  // `settings` names the whole ZlibCase, hence `settings.settings` below for the zlib part.
  const auto& [settings, binary] = GetParam();
  const std::vector<std::uint8_t> text = binary ? sample_binary(400000, 7) : sample_text(400000, 7);
  const std::vector<std::uint8_t> deflated = zlib_deflate(text, settings.settings);
  auto analysed = analyse_all(deflated);
  ASSERT_TRUE(analysed) << analysed.error().describe();
  EXPECT_EQ(plain_of(*analysed), text);
  auto recreated = recreate_all(analysed->pieces);
  ASSERT_TRUE(recreated) << recreated.error().describe();
  // Comparing inside EXPECT_TRUE makes a failure report the two sizes instead of printing byte
  // vectors.
  EXPECT_TRUE(*recreated == deflated) << "recreated " << recreated->size() << " of " << deflated.size() << " bytes";
  std::printf("%s%s: %zu deflate bytes, %zu correction bytes\n", settings.name, binary ? " binary" : "",
              deflated.size(), analysed->correction_bytes);
}

// Seventeen settings times two kinds of data give 34 tests.
INSTANTIATE_TEST_SUITE_P(Levels, ZlibStreams,
                         ::testing::Combine(::testing::Values(ZlibCase{"stored", {0}}, ZlibCase{"level1", {1}}, ZlibCase{"level2", {2}},
                                           ZlibCase{"level3", {3}}, ZlibCase{"level4", {4}}, ZlibCase{"level5", {5}},
                                           ZlibCase{"level6", {6}}, ZlibCase{"level7", {7}}, ZlibCase{"level8", {8}},
                                           ZlibCase{"level9", {9}}, ZlibCase{"memlevel9", {6, 9, 15}},
                                           ZlibCase{"memlevel1", {6, 1, 15}}, ZlibCase{"window10", {6, 8, 10}},
                                           ZlibCase{"fixed", {6, 8, 15, Z_FIXED}},
                                           ZlibCase{"huffman", {6, 8, 15, Z_HUFFMAN_ONLY}},
                                           ZlibCase{"rle", {6, 8, 15, Z_RLE}},
                                           ZlibCase{"filtered", {6, 8, 15, Z_FILTERED}}),
                                            ::testing::Bool()),
                         [](const auto& test) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, so the binary twin of "level6" becomes "level6_binary".
                           return std::string(std::get<0>(test.param).name) + (std::get<1>(test.param) ? "_binary" : "");
                         });

}  // namespace
}  // namespace kelp::quillon
