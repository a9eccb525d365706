// Measures quillon on the streams of real compressors, per compressor family (the
// corpus of tests/quillon/corpus/streams.hpp, at a larger scale than the tests',
// with a stream of more than 32 MiB of plain data for zlib and gzip). Run by
// bench/quillon.sh, one family per process:
//
//   quillon_bench --list              the family names, one a line
//   quillon_bench --header            the column heads
//   quillon_bench FAMILY...           one row per family, then its failures (in a
//                                     target family, declined streams too) and the
//                                     reasons analysis declined streams
//   quillon_bench --file PATH...      a round trip of each deflate stream in the
//                                     gzip, zip or PNG files named (any other file
//                                     is taken as a raw deflate stream), one line
//                                     each with its speeds: how a failing or slow
//                                     stream is looked into
//
// Speeds are plain megabytes (10^6 bytes) per second of the thread's CPU time.
// "peak MiB" is the largest growth of resident memory during one stream's round
// trip (the peak is reset before each, through /proc/self/clear_refs), so the
// corpus held in memory does not count; "rss MiB" is the process's whole peak.
#include <cstdio>
#include <span>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/corpus/round_trip.hpp"
#include "quillon/corpus/streams.hpp"
#include "quillon/corpus/tally.hpp"

namespace {

using namespace kelp::quillon::corpus;

constexpr CorpusScale BENCH_SCALE = {.shipped_streams = 3000, .sampled_settings = 400, .large_input = true};
constexpr double KIB_PER_MIB = 1024;

// A "VmHWM:" or "VmRSS:" figure of /proc/self/status, in KiB.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// Sets the peak resident memory back to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An error's kind and message, without its context lines.
std::string reason(const std::string& detail) {
  const std::size_t kind_end = detail.find(": ");
  const std::size_t message_end = kind_end == std::string::npos ? kind_end : detail.find(": ", kind_end + 2);
  return detail.substr(0, message_end);
}

int bench_family(const Family& family) {
  Workshop shop(BENCH_SCALE);
  const Made streams = family.make(shop);
  if (!streams) {
    std::printf("%-14.*s skipped: %s\n", static_cast<int>(family.name.size()), family.name.data(),
                streams.error().c_str());
    return 0;
  }
  Tally tally;
  double peak_mib = 0;
  // Resetting the peak for each stream resets the process's own record of it too.
  long process_peak_kib = status_kib("VmHWM:");
  std::vector<std::string> failures;
  std::map<std::string, int> declines;
  for (const CorpusStream& stream : *streams) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    const RoundTrip trip = round_trip(stream.bytes);
    const long peak_kib = status_kib("VmHWM:");
    peak_mib = std::max(peak_mib, static_cast<double>(peak_kib - before) / KIB_PER_MIB);
    process_peak_kib = std::max(process_peak_kib, peak_kib);
    tally.add(trip);
    if (trip.verdict == Verdict::Declined) ++declines[reason(trip.detail)];
    if (trip.verdict != Verdict::Exact && (trip.verdict != Verdict::Declined || family.target)) {
      failures.push_back(std::string(verdict_name(trip.verdict)) + ": " + stream.name + "\n      " + trip.detail);
    }
  }
  std::printf("%s %8.1f %8.1f\n", tally_row(family.name, tally).c_str(), peak_mib,
              static_cast<double>(process_peak_kib) / KIB_PER_MIB);
  for (const std::string& failure : failures) std::printf("    %s\n", failure.c_str());
  for (const auto& [why, count] : declines) std::printf("    declined %d: %s\n", count, why.c_str());
  return failures.empty() ? 0 : 1;
}

double mb_per_second(std::size_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

// The deflate streams in `file`, which is a gzip, zip or PNG file or else a raw
// deflate stream.
std::vector<CorpusStream> streams_in(const std::string& path) {
  const std::vector<std::uint8_t> file = read_bytes(path);
  std::vector<CorpusStream> streams;
  if (const auto start = gzip_deflate_start(file)) {
    streams.push_back({path, {file.begin() + static_cast<std::ptrdiff_t>(*start), file.end()}});
  } else if (auto png = png_deflate_stream(file)) {
    streams.push_back({path, std::move(*png)});
  } else {
    add_zip_members(file, path, streams);
    if (streams.empty()) streams.push_back({path, file});
  }
  return streams;
}

int round_trip_files(std::span<const std::string_view> paths) {
  int status = 0;
  for (const std::string_view path : paths) {
    for (const CorpusStream& stream : streams_in(std::string(path))) {
      const RoundTrip trip = round_trip(stream.bytes);
      std::printf("%s: %s, %zu deflate bytes, %zu plain bytes, %zu pieces, %zu correction bytes, analysis %.1f "
                  "and re-creation %.1f MB/s%s%s\n",
                  stream.name.c_str(), std::string(verdict_name(trip.verdict)).c_str(), trip.deflate_bytes,
                  trip.plain_bytes, trip.pieces, trip.correction_bytes, mb_per_second(trip.plain_bytes,
                  trip.analyse_seconds), mb_per_second(trip.plain_bytes, trip.recreate_seconds),
                  trip.detail.empty() ? "" : "\n    ", trip.detail.c_str());
      if (trip.verdict != Verdict::Exact) status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list") {
    for (const Family& family : families()) std::printf("%.*s\n", static_cast<int>(family.name.size()), family.name.data());
    return 0;
  }
  if (args.size() == 1 && args[0] == "--header") {
    std::printf("%s %8s %8s\n", tally_header().c_str(), "peak MiB", "rss MiB");
    return 0;
  }
  if (args.size() > 1 && args[0] == "--file") return round_trip_files(std::span(args).subspan(1));
  if (args.empty()) {
    std::fprintf(stderr, "usage: quillon_bench --list | --header | FAMILY... | --file PATH...\n");
    return 2;
  }
  int status = 0;
  for (const std::string_view name : args) {
    const Family* family = find_family(name);
    if (family == nullptr) {
      std::fprintf(stderr, "quillon_bench: no family %.*s\n", static_cast<int>(name.size()), name.data());
      return 2;
    }
    status |= bench_family(*family);
    std::fflush(stdout);
  }
  return status;
}
