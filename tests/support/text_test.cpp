/*
 * Checks how byte counts are written and parsed, and how UTF-8 is validated and repaired, each
 * against a table of inputs and expected results.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace kelp {
namespace {

TEST(HumanSize, BinaryUnitsWithTwoDecimals) {
  // TiB is the largest unit, so 2^52 bytes show as 4096.00 TiB. UINT64_MAX is one byte short of
  // 2^64, which rounds to 2^24 = 16777216.00 TiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.00 B"},
      {512, "512.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {256ull << 20, "256.00 MiB"},
      {3ull << 30, "3.00 GiB"},
      {1ull << 40, "1.00 TiB"},
      {1ull << 52, "4096.00 TiB"},
      {UINT64_MAX, "16777216.00 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

TEST(ParseSize, DigitsWithABinaryUnit) {
  // 16777215T is (2^24 - 1) * 2^40, the most whole TiB that 64 bits hold. 16777216T would be 2^64
  // and has to be refused, not wrapped to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"64K", 64ull << 10},
      {"64M", 64ull << 20},
      {"64MiB", 64ull << 20},
      {"1G", 1ull << 30},
      {"2T", 2ull << 40},
      {"16777215T", 16777215ull << 40},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-1M", std::nullopt},
      {"1.5G", std::nullopt},
      {"1m", std::nullopt},
      {"1MB", std::nullopt},
      {"1 M", std::nullopt},
      {"16777216T", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(parse_size(text), size) << text;
}

TEST(Utf8, ValidityFollowsTheStandard) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},          // été
      {"\xE2\x86\x92", true},               // →
      {"\xF0\x9F\x90\x9F", true},           // a fish, four bytes
      {"\xC0\xAF", false},                  // overlong "/"
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xE2\x86", false},                  // cut short
      {"a\xFF" "b", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  // 0xC0 can begin no valid sequence, so it and the 0xAF after it are replaced one by one. 0xF0
  // 0x9F 0x90 is the start of a valid four-byte character, so the three bytes share a single
  // replacement.
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x86" "x", "\xEF\xBF\xBD" "x"},  // a truncated sequence is one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x9F\x90", "end\xEF\xBF\xBD"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(lossy_utf8(text), shown) << text;
}

}  // namespace
}  // namespace kelp
