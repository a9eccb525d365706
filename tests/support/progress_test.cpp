// The live status line's text. Drawing it is tested end to end, under a
// pseudo-terminal (tests/e2e/progress_test.cpp).
#include "support/progress.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kelp::progress {
namespace {

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t GIB = MIB << 10;

TEST(StatusLine, ShowsPercentBytesRateTimeLeftAndName) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    double seconds;
    const char* name;
    std::size_t width;
    const char* line;
  };
  const Case cases[] = {
      {GIB, 4 * GIB, 8, "docs/a.txt", 80, " 25%  1.00 GiB / 4.00 GiB  128.00 MiB/s  ETA 0:24  docs/a.txt"},
      {MIB, MIB + 7200 * MIB, 1, "", 80, "  0%  1.00 MiB / 7.03 GiB  1.00 MiB/s  ETA 2:00:00"},
      // Unknown total: bytes and rate only.
      {1536, std::nullopt, 1, "x", 80, "1.50 KiB  1.50 KiB/s  x"},
      // Nothing done yet: no time left to tell; everything done shows 100 % at most.
      {0, 0, 0, "", 80, "100%  0.00 B / 0.00 B  0.00 B/s  ETA --:--"},
      {0, GIB, 2, "", 80, "  0%  0.00 B / 1.00 GiB  0.00 B/s  ETA --:--"},
      {2 * GIB, GIB, 1, "", 80, "100%  1.00 GiB / 1.00 GiB  2.00 GiB/s  ETA 0:00"},
      // 99.9 % is not yet 100 %.
      {999, 1000, 1, "", 80, " 99%  999.00 B / 1000.00 B  999.00 B/s  ETA 0:00"},
      // A long name keeps its end; the last column stays free.
      {GIB, 4 * GIB, 8, "folder/a-rather-long-name.txt", 60,
       " 25%  1.00 GiB / 4.00 GiB  128.00 MiB/s  ETA 0:24  \u2026ame.txt"},
      // Too narrow for the figures: they are cut, and no name is shown.
      {GIB, 4 * GIB, 8, "docs/a.txt", 20, " 25%  1.00 GiB / 4."},
      // Control characters would move the cursor.
      {1, std::nullopt, 1, "a\nb\x1b[2J", 80, "1.00 B  1.00 B/s  a?b?[2J"},
      // Bytes that are not UTF-8 are not sent to the terminal as they are.
      {1, std::nullopt, 1, "bad\xFF", 80, "1.00 B  1.00 B/s  bad\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_line({c.done, c.total, c.seconds, c.name}, c.width), c.line) << c.line;
  }
}

TEST(StatusLine, CutsNamesAtCharacterBoundaries) {
  const std::string name = "d/\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const std::string line = status_line({1, std::nullopt, 1, name}, 25);
  EXPECT_EQ(line, "1.00 B  1.00 B/s  \u2026\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace kelp::progress
