#include "packs/bcj.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack_fixture.hpp"

namespace kelp::packs {
namespace {

using testing::code_like;
using testing::random_bytes;

ByteVector converted(ByteVector buffer, std::uint32_t position, BcjDirection direction) {
  bcj_x86(buffer, position, direction);
  return buffer;
}

TEST(BcjX86, ConvertsTheWorkedExamples) {
  struct Case {
    std::string name;
    ByteVector plain;
    std::uint32_t position;
    ByteVector filtered;
  };
  const std::vector<Case> cases = {
      {"four bytes are too short", {0xE8, 0, 0, 0}, 0, {0xE8, 0, 0, 0}},
      {"zero operand", {0xE8, 0, 0, 0, 0}, 0, {0xE8, 0x05, 0, 0, 0}},
      {"negative operand", {0xE8, 0xF0, 0xFF, 0xFF, 0xFF}, 0x1000, {0xE8, 0xF5, 0x0F, 0, 0}},
      {"jump opcode", {0xE9, 0, 0, 0, 0}, 0x10, {0xE9, 0x15, 0, 0, 0}},
      {"top byte not a sign byte", {0xE8, 0x12, 0x34, 0x56, 0x78}, 0, {0xE8, 0x12, 0x34, 0x56, 0x78}},
      {"opcode in the last four bytes",
       {0x90, 0x90, 0x90, 0x90, 0xE8, 0, 0, 0},
       0,
       {0x90, 0x90, 0x90, 0x90, 0xE8, 0, 0, 0}},
      {"position wraps", {0xE8, 0, 0, 0, 0}, 0xFFFFFFFE, {0xE8, 0x03, 0, 0, 0}},
      {"bit 24 sets the whole top byte", {0xE8, 0, 0, 0, 0}, 0x00FFFFFB, {0xE8, 0, 0, 0, 0xFF}},
      {"back-to-back instructions",
       {0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0},
       0,
       {0xE8, 0x05, 0, 0, 0, 0xE8, 0x0A, 0, 0, 0}},
      // The first E8 is left alone (0xFE), so the second is judged with mask 2 and its
      // result 0x00FF0000 is folded once more through byte 2.
      {"adjacent opcodes fold through the shifted mask",
       {0xE8, 0xE8, 0xFA, 0xFF, 0xFE, 0x00},
       0,
       {0xE8, 0xE8, 0x05, 0x00, 0x01, 0x00}},
      // An opcode left alone two bytes earlier gives mask 4: the fold test looks at
      // byte 1 of the result (0xFE), which is no sign byte.
      {"mask 4 checks byte 1",
       {0xE8, 0x11, 0xE8, 0x01, 0xFE, 0x00, 0x00},
       0,
       {0xE8, 0x11, 0xE8, 0x08, 0xFE, 0x00, 0x00}},
      // Three bytes earlier gives mask 8: the fold test looks at byte 0 (0x19).
      {"mask 8 checks byte 0",
       {0xE8, 0x11, 0xFE, 0xE8, 0x11, 0x00, 0xE8, 0x00},
       0,
       {0xE8, 0x11, 0xFE, 0xE8, 0x19, 0x00, 0xE8, 0x00}},
      // Four bytes earlier the mark has been shifted out: mask 0, no fold test.
      {"the mask forgets opcodes four bytes back",
       {0xE8, 0xFF, 0x01, 0xFE, 0xE8, 0xFF, 0xE8, 0xE8, 0xFF},
       0,
       {0xE8, 0xFF, 0x01, 0xFE, 0xE8, 0x08, 0xE9, 0xE8, 0xFF}},
      // Two opcodes left alone in a row give mask 6 at the third: not allowed.
      {"mask 6 forbids conversion",
       {0xE8, 0xE8, 0xE8, 0x11, 0x22, 0x33, 0x00},
       0,
       {0xE8, 0xE8, 0xE8, 0x11, 0x22, 0x33, 0x00}},
      // Opcodes left alone one and three bytes back: mask 10, not allowed.
      {"mask 10 forbids conversion",
       {0xE8, 0x01, 0xE8, 0xE8, 0xFE, 0x01, 0xFE, 0xFF},
       0,
       {0xE8, 0x01, 0xE8, 0xE8, 0xFE, 0x01, 0xFE, 0xFF}},
      // Three in a row before it: mask 14, not allowed.
      {"mask 14 forbids conversion",
       {0xE8, 0xE8, 0xE8, 0xE8, 0xE8, 0x11, 0x11, 0xFF},
       0,
       {0xE8, 0xE8, 0xE8, 0xE8, 0xE8, 0x11, 0x11, 0xFF}},
      {"the same operand after one opcode converts",
       {0x90, 0xE8, 0xE8, 0x11, 0x22, 0x33, 0x00},
       0,
       {0x90, 0xE8, 0xE8, 0x18, 0x22, 0x33, 0x00}},
      // The third opcode leaves a sign byte alone, so three bytes later the mask is
      // 0x88: its table entry allows conversion but it is too large.
      {"a mask of 32 or more forbids conversion",
       {0xE8, 0xE8, 0xE8, 0x11, 0x22, 0xE8, 0x00, 0x33, 0x44, 0x00},
       0,
       {0xE8, 0xE8, 0xE8, 0x11, 0x22, 0xE8, 0x00, 0x33, 0x44, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(converted(c.plain, c.position, BcjDirection::Encode), c.filtered) << c.name;
    EXPECT_EQ(converted(c.filtered, c.position, BcjDirection::Decode), c.plain) << c.name;
  }
}

// Every byte one of E8, E9, 00 and FF: opcodes and sign bytes everywhere, which drives
// the mask through all its states.
ByteVector branch_soup(std::size_t n, std::uint64_t seed) {
  static constexpr std::uint8_t SYMBOLS[] = {0xE8, 0xE9, 0x00, 0xFF};
  ByteVector out = random_bytes(n, seed);
  for (auto& byte : out) byte = SYMBOLS[byte % 4];
  return out;
}

TEST(BcjX86, DecodingUndoesEncodingAtAnyPosition) {
  struct Buffer {
    std::string kind;
    ByteVector bytes;
    bool changes;  // whether encoding must change something
  };
  std::vector<Buffer> buffers;
  for (const std::size_t n : {0, 1, 4, 5, 6, 9, 100, 4096, 65537}) {
    buffers.push_back({"random " + std::to_string(n), random_bytes(n, n), false});
  }
  for (const std::size_t n : {64, 4096, 100'000}) {
    buffers.push_back({"code " + std::to_string(n), code_like(n, n), true});
    buffers.push_back({"soup " + std::to_string(n), branch_soup(n, n), true});
  }
  for (const std::uint32_t position : {0u, 1u, 0x1000u, 0x7FFFFFFBu, 0xFFFFFFF0u}) {
    for (const Buffer& buffer : buffers) {
      const ByteVector filtered = converted(buffer.bytes, position, BcjDirection::Encode);
      EXPECT_EQ(filtered.size(), buffer.bytes.size());
      if (buffer.changes) {
        EXPECT_NE(filtered, buffer.bytes) << buffer.kind << " at " << position;
      }
      EXPECT_EQ(converted(filtered, position, BcjDirection::Decode), buffer.bytes) << buffer.kind << " at " << position;
    }
  }
}

TEST(BcjX86, MakesRepeatedTargetsRepeatedBytes) {
  // Calls from different places to one target differ before filtering and are equal
  // after it.
  ByteVector code(64, 0x90);
  for (std::uint32_t at : {0u, 20u, 40u}) {
    const std::uint32_t relative = 1000 - (at + 5);
    code[at] = 0xE8;
    store_le<std::uint32_t>(&code[at + 1], relative);
  }
  const ByteVector filtered = converted(code, 0, BcjDirection::Encode);
  for (std::uint32_t at : {0u, 20u, 40u}) EXPECT_EQ(load_le<std::uint32_t>(&filtered[at + 1]), 1000u) << at;
}

// `hits` branch candidates, the first `zero_operands` of them E8 00 00 00 00, apart
// by filler bytes.
ByteVector candidates(std::size_t hits, std::size_t zero_operands) {
  ByteVector out;
  for (std::size_t i = 0; i < hits; ++i) {
    if (i < zero_operands) {
      append_bytes(out, std::vector<std::uint8_t>{0xE8, 0, 0, 0, 0});
    } else if (i % 2 == 0) {
      append_bytes(out, std::vector<std::uint8_t>{0xE8, 0x10, 0x20, 0x30, 0xFF});
    } else {
      append_bytes(out, std::vector<std::uint8_t>{0xE9, 0x34, 0x12, 0x00, 0x00});
    }
    append_bytes(out, std::vector<std::uint8_t>{0x90, 0x55, 0x48});
  }
  return out;
}

TEST(LooksLikeX86, NeedsSixteenCandidatesMostlyWithNonZeroOperands) {
  struct Case {
    std::size_t hits;
    std::size_t zero_operands;
    bool code;
  };
  const Case cases[] = {{16, 4, false}, {16, 3, true},  {15, 0, false}, {16, 0, true},
                        {17, 4, true},  {20, 5, false}, {0, 0, false},  {1000, 249, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_x86(candidates(c.hits, c.zero_operands)), c.code)
        << c.hits << " hits, " << c.zero_operands << " zero operands";
  }
}

TEST(LooksLikeX86, CountsOnlyCandidatesWithSignBytesAndSkipsTheirOperands) {
  ByteVector not_sign;
  for (int i = 0; i < 16; ++i) append_bytes(not_sign, std::vector<std::uint8_t>{0xE8, 0x12, 0x34, 0x56, 0x78, 0x90});
  EXPECT_FALSE(looks_like_x86(not_sign));

  // E8 E8 01 02 00 00: one candidate, whose operand holds a second one that is not
  // looked at. Eight of them are eight hits, not sixteen.
  const std::vector<std::uint8_t> doubled_opcode = {0xE8, 0xE8, 0x01, 0x02, 0x00, 0x00};
  ByteVector doubled;
  for (int i = 0; i < 8; ++i) append_bytes(doubled, doubled_opcode);
  EXPECT_FALSE(looks_like_x86(doubled));
  for (int i = 0; i < 8; ++i) append_bytes(doubled, doubled_opcode);
  EXPECT_TRUE(looks_like_x86(doubled));
}

// The detection test by its definition, one position at a time.
bool looks_like_x86_by_definition(const ByteVector& bytes) {
  std::size_t hits = 0;
  std::size_t zero_operands = 0;
  for (std::size_t i = 0; i + 5 <= bytes.size();) {
    const bool branch = bytes[i] == 0xE8 || bytes[i] == 0xE9;
    if (!branch || (bytes[i + 4] != 0x00 && bytes[i + 4] != 0xFF)) {
      ++i;
      continue;
    }
    ++hits;
    zero_operands += bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 0 && bytes[i + 4] == 0;
    i += 5;
  }
  return hits >= 16 && 4 * zero_operands < hits;
}

TEST(LooksLikeX86, AgreesWithItsDefinitionOnDenseCandidates) {
  // Five symbols make candidates overlap everywhere and put the counts near the
  // thresholds, at every alignment of the word-wise scan and in its tail.
  const std::uint8_t symbols[] = {0xE8, 0xE9, 0x00, 0xFF, 0x01};
  std::uint32_t state = 12345;
  std::size_t code = 0;
  for (std::size_t round = 0; round < 4000; ++round) {
    ByteVector bytes(40 + round % 120);
    for (std::uint8_t& byte : bytes) {
      state = state * 1664525 + 1013904223;
      byte = symbols[(state >> 24) % 5];
    }
    const bool expected = looks_like_x86_by_definition(bytes);
    code += expected;
    ASSERT_EQ(looks_like_x86(bytes), expected) << "round " << round;
  }
  EXPECT_GT(code, 100u);
  EXPECT_LT(code, 3900u);
}

}  // namespace
}  // namespace kelp::packs
