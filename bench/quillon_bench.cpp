// Measures quillon on the streams of real compressors, per compressor family (the
// corpus of tests/quillon/corpus/streams.hpp, at a larger scale than the tests',
// with a stream of more than 32 MiB of plain data for zlib and gzip). Run by
// bench/quillon.sh, one family per process:
//
//   quillon_bench --list              the family names, one a line
//   quillon_bench --header            the column heads
//   quillon_bench FAMILY...           one row per family, then its failures and
//                                     the reasons analysis declined streams
//
// Speeds are plain megabytes (10^6 bytes) per second of the thread's CPU time.
// "peak MiB" is the largest growth of resident memory during one stream's round
// trip (the peak is reset before each, through /proc/self/clear_refs), so the
// corpus held in memory does not count; "rss MiB" is the process's whole peak.
#include <sys/resource.h>

#include <cstdio>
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

double process_peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / KIB_PER_MIB;
}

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
  std::vector<std::string> failures;
  std::map<std::string, int> declines;
  for (const CorpusStream& stream : *streams) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    const RoundTrip trip = round_trip(stream.bytes);
    peak_mib = std::max(peak_mib, static_cast<double>(status_kib("VmHWM:") - before) / KIB_PER_MIB);
    tally.add(trip);
    if (trip.verdict == Verdict::Declined) {
      ++declines[reason(trip.detail)];
    } else if (trip.verdict != Verdict::Exact) {
      failures.push_back(std::string(verdict_name(trip.verdict)) + ": " + stream.name + "\n      " + trip.detail);
    }
  }
  std::printf("%s %8.1f %8.1f\n", tally_row(family.name, tally).c_str(), peak_mib, process_peak_mib());
  for (const std::string& failure : failures) std::printf("    %s\n", failure.c_str());
  for (const auto& [why, count] : declines) std::printf("    declined %d: %s\n", count, why.c_str());
  return failures.empty() ? 0 : 1;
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
  if (args.empty()) {
    std::fprintf(stderr, "usage: quillon_bench --list | --header | FAMILY...\n");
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
