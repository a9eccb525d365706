// Figures of a family of round trips: how many streams analysis accepted, the
// size of their correction data, and the speed of analysis and re-creation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/corpus/round_trip.hpp"

namespace kelp::quillon::corpus {

// The nearest-rank percentile `share` (0-1] of `values`; 0 when there are none.
inline double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct Tally {
  std::size_t streams = 0;
  std::size_t accepted = 0;  // analysed without error
  std::size_t exact = 0;     // analysed and re-created byte for byte
  std::vector<double> corrections;          // bytes per exact stream
  std::vector<double> correction_shares;    // of the deflate size, per exact stream
  double plain_bytes = 0;                   // of the exact streams
  double analyse_seconds = 0;               // of the exact streams
  double recreate_seconds = 0;              // of the exact streams

  void add(const RoundTrip& trip) {
    ++streams;
    if (trip.verdict == Verdict::Declined || trip.verdict == Verdict::NotDeflate) return;
    ++accepted;
    if (trip.verdict != Verdict::Exact) return;
    ++exact;
    corrections.push_back(static_cast<double>(trip.correction_bytes));
    correction_shares.push_back(static_cast<double>(trip.correction_bytes) /
                                static_cast<double>(std::max<std::size_t>(trip.deflate_bytes, 1)));
    plain_bytes += static_cast<double>(trip.plain_bytes);
    analyse_seconds += trip.analyse_seconds;
    recreate_seconds += trip.recreate_seconds;
  }

  // Plain megabytes (10^6 bytes) per CPU second.
  [[nodiscard]] static double speed(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
  [[nodiscard]] double analyse_speed() const { return speed(plain_bytes, analyse_seconds); }
  [[nodiscard]] double recreate_speed() const { return speed(plain_bytes, recreate_seconds); }
};

// The column heads of tally_row.
inline std::string tally_header() {
  std::array<char, 160> line{};
  std::snprintf(line.data(), line.size(), "%-14s %7s %9s %7s %7s %7s %8s %8s %9s %9s", "family", "streams", "accepted",
                "exact", "med B", "p90 B", "med %", "p90 %", "anl MB/s", "rec MB/s");
  return line.data();
}

// The family's figures: accepted share; median and 90th percentile of the
// correction bytes per exact stream and of their share of the deflate size;
// analysis and re-creation speed in plain megabytes per CPU second.
inline std::string tally_row(std::string_view family, const Tally& tally) {
  const double streams = static_cast<double>(std::max<std::size_t>(tally.streams, 1));
  std::array<char, 160> line{};
  std::snprintf(line.data(), line.size(), "%-14.*s %7zu %8.2f%% %7zu %7.0f %7.0f %7.2f%% %7.2f%% %9.1f %9.1f",
                static_cast<int>(family.size()), family.data(), tally.streams,
                100.0 * static_cast<double>(tally.accepted) / streams, tally.exact, percentile(tally.corrections, 0.5),
                percentile(tally.corrections, 0.9), 100 * percentile(tally.correction_shares, 0.5),
                100 * percentile(tally.correction_shares, 0.9), tally.analyse_speed(), tally.recreate_speed());
  return line.data();
}

}  // namespace kelp::quillon::corpus
