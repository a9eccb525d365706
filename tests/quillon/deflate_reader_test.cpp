/*
 * Drives read_piece over raw deflate bytes and checks the plain bytes, the recorded blocks and
 * tokens, and the bit at which reading stopped. Valid input comes from zlib_deflate, malformed
 * input from a few hand-packed bytes. A long stream is read as a chain of pieces: each call needs
 * the end bit of the previous one and the last plain bytes as its window.
 */
#include "quillon/deflate_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zlib_deflate.hpp"

namespace kelp::quillon {
namespace {

using testing::sample_text;
using testing::zlib_deflate;
using testing::ZlibSettings;

// Still a real ceiling: tests that expect one finished piece need samples no larger than this.
constexpr std::size_t NO_LIMIT = PIECE_PLAIN_LIMIT;

// Plays a piece's tokens back into plain bytes, from its blocks alone.
std::vector<std::uint8_t> replay_tokens(const ReadPiece& piece, std::span<const std::uint8_t> stored_source) {
  std::vector<std::uint8_t> out;
  for (const ParsedBlock& block : piece.blocks) {
    if (block.type == BlockType::Stored) {
      const auto from = stored_source.begin() + static_cast<std::ptrdiff_t>(block.plain_start);
      out.insert(out.end(), from, from + block.plain_length);
      continue;
    }
    for (const Token& token : block.tokens) {
      if (token.is_literal()) {
        // Tokens hold no literal value, so the byte is taken from the source at the same position.
        // A wrong length or distance is what shifts or alters the output.
        out.push_back(stored_source[out.size()]);
        continue;
      }
      // Copies one byte at a time because a reference may overlap its own output: distance 1 with
      // length 5 repeats the last byte five times.
      for (unsigned i = 0; i < token.length; ++i) out.push_back(out[out.size() - token.distance]);
    }
  }
  return out;
}

TEST(DeflateReader, InflatesZlibStreamsOfEveryBlockTypeAndRecordsTheirTokens) {
  const std::vector<std::uint8_t> text = sample_text(300000, 1);
  const ZlibSettings settings[] = {{0}, {1}, {6}, {9}, {6, 8, 15, Z_FIXED}, {6, 8, 15, Z_HUFFMAN_ONLY}};
  for (const ZlibSettings& s : settings) {
    const std::vector<std::uint8_t> deflated = zlib_deflate(text, s);
    auto piece = read_piece(deflated, 0, {}, 0, NO_LIMIT);
    ASSERT_TRUE(piece) << piece.error().describe();
    EXPECT_TRUE(piece->finished);
    EXPECT_EQ(piece->plain, text) << "level " << s.level;
    // The end is counted in bits, so a partly used last byte is rounded up: 17 bits fill 3 bytes.
    EXPECT_EQ((piece->end_bit + 7) / 8, deflated.size());
    EXPECT_EQ(replay_tokens(*piece, text), text) << "level " << s.level;
  }
}

TEST(DeflateReader, StopsBeforeABlockThatWouldPassThePlainLimitAndResumesAtItsBit) {
  const std::vector<std::uint8_t> text = sample_text(200000, 2);
  // Small blocks: a memory level of 1 fills a block every 127 tokens.
  const std::vector<std::uint8_t> deflated = zlib_deflate(text, {6, 1, 15, Z_DEFAULT_STRATEGY});
  std::vector<std::uint8_t> plain;
  std::size_t offset = 0;
  unsigned start_bit = 0;
  unsigned pieces = 0;
  for (bool finished = false; !finished; ++pieces) {
    // Rebuilt on each pass, since the insert below may reallocate `plain` and leave an older span
    // dangling. It is empty for the first piece.
    const std::span<const std::uint8_t> window(plain.data() + plain.size() - std::min<std::size_t>(plain.size(), 32768),
                                               std::min<std::size_t>(plain.size(), 32768));
    auto piece = read_piece(std::span(deflated).subspan(offset), start_bit, window, plain.size(), 50000);
    ASSERT_TRUE(piece) << piece.error().describe();
    EXPECT_LE(piece->plain.size(), 50000u);
    plain.insert(plain.end(), piece->plain.begin(), piece->plain.end());
    finished = piece->finished;
    // The end bit counts from the first byte of the span passed in, so 1003 moves the offset by
    // 125 bytes and leaves start bit 3.
    offset += piece->end_bit / 8;
    start_bit = static_cast<unsigned>(piece->end_bit % 8);
  }
  EXPECT_GE(pieces, 4u);
  EXPECT_EQ(plain, text);
}

TEST(DeflateReader, FailsWhenNotEvenTheFirstBlockFits) {
  const std::vector<std::uint8_t> text = sample_text(100000, 3);
  const std::vector<std::uint8_t> deflated = zlib_deflate(text);
  // The first block alone holds more than 1000 plain bytes, so there is no block boundary to stop
  // at and the call fails.
  auto limited = read_piece(deflated, 0, {}, 0, 1000);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ErrorKind::PlainTextLimit);
  EXPECT_EQ(limited.error().message, "Plain text limit exceeded");

  auto cut = read_piece(std::span(deflated).first(deflated.size() / 2), 0, {}, 0, NO_LIMIT);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::ShortRead);
}

TEST(DeflateReader, NamesWhatIsWrongWithAMalformedStream) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
    std::string message;
  };
  // Bits are written least significant first: final flag, then the type.
  const Case cases[] = {
      {"block type 3", {0x07, 0x00}, ErrorKind::InvalidDeflate, "Invalid block type"},
      {"stored length and complement disagree", {0x01, 0x03, 0x00, 0x00, 0x00}, ErrorKind::InvalidDeflate,
       "Block length mismatch"},
      {"padding before a stored block", {0x09, 0x00, 0x00, 0xFF, 0xFF}, ErrorKind::NonZeroPadding,
       "nonzero padding found before uncompressed block"},
      // An empty fixed block: final flag, type 01, seven zero bits of end-of-block.
      {"padding after the final block", {0x03, 0x80}, ErrorKind::NonZeroPadding,
       "nonzero padding found at end of stream"},
      // Fixed block whose first token is a reference of distance 1: nothing to copy.
      {"reference before the data", {0x03, 0x02, 0x00}, ErrorKind::InvalidDeflate,
       "Invalid distance in reference"},
  };
  // Two traces: 0x09 sets the final flag, type 00 and then bit 3, which is padding; 0x03 0x80 uses
  // ten bits for its block, leaving bit 7 of the second byte as the nonzero padding.
  for (const Case& c : cases) {
    auto piece = read_piece(c.bytes, 0, {}, 0, NO_LIMIT);
    ASSERT_FALSE(piece) << c.name;
    EXPECT_EQ(piece.error().kind, c.kind) << c.name;
    EXPECT_EQ(piece.error().message, c.message) << c.name;
  }
}

TEST(DeflateReader, ReferencesReachIntoTheWindowOfEarlierPieces) {
  // "abc" then a fixed block copying 3 bytes from distance 3 of the window.
  const std::vector<std::uint8_t> window = {'a', 'b', 'c'};
  // A final fixed block: length symbol 257 (length 3), distance code 2
  // (distance 3), end-of-block.
  const std::vector<std::uint8_t> deflated = {0x03, 0x22, 0x00};
  // The window's size doubles as the plain position of the piece; the result holds only the three
  // new bytes, not the window.
  auto piece = read_piece(deflated, 0, window, window.size(), NO_LIMIT);
  ASSERT_TRUE(piece) << piece.error().describe();
  EXPECT_EQ(piece->plain, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace kelp::quillon
