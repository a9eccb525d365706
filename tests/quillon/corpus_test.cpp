// quillon on the streams of real compressors (tests/quillon/corpus/streams.hpp):
// whatever analysis accepts must re-create byte for byte, whichever compressor
// made it, and the streams of the target families (zlib at its default memory
// level and window, gzip, jar and wheel members, PNG images) must be accepted: all
// of them, except for the few re-optimised PNG images and jar members that no
// modelled compressor made (TARGET_DECLINES_ALLOWED).
// A family prints its figures; bench/quillon.sh measures them on a larger corpus.
//
// One family alone: build/tests/quillon_tests --gtest_filter='*Corpus*/gzip'
#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/corpus/round_trip.hpp"
#include "quillon/corpus/streams.hpp"
#include "quillon/corpus/tally.hpp"

namespace kelp::quillon::corpus {
namespace {

// The median correction data per stream that zlib's streams must stay within.
constexpr double TARGET_MEDIAN_CORRECTION = 16;
// Declined streams of a family shown with their error.
constexpr std::size_t DECLINES_SHOWN = 3;
// The share of a target family's streams that may be declined: 16 of the 3000
// PNG images were on the machine this was measured, and none of them is zlib's
// (no level, strategy, memory level or window of zlib's makes their bytes).
double target_declines_allowed(std::string_view family) { return family == "png" ? 0.01 : 0.0; }

std::vector<std::string_view> family_names() {
  std::vector<std::string_view> names;
  for (const Family& family : families()) names.push_back(family.name);
  return names;
}

std::string test_name(const ::testing::TestParamInfo<std::string_view>& info) {
  std::string name(info.param);
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

class Corpus : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Corpus, AcceptedStreamsRecreateExactly) {
  const Family& family = *find_family(GetParam());
  Workshop shop(test_scale());
  const Made streams = family.make(shop);
  if (!streams) {
    GTEST_SKIP() << streams.error();
  }
  ASSERT_FALSE(streams->empty()) << "the compressors made no deflate stream";

  Tally tally;
  std::vector<std::string> declines;
  for (const CorpusStream& stream : *streams) {
    const RoundTrip trip = round_trip(stream.bytes);
    tally.add(trip);
    if (trip.verdict == Verdict::Exact) continue;
    if (trip.verdict == Verdict::Declined) {
      declines.push_back(stream.name + "\n    " + trip.detail);
      continue;
    }
    ADD_FAILURE() << verdict_name(trip.verdict) << ": " << stream.name << " (" << trip.deflate_bytes
                  << " deflate bytes)\n    " << trip.detail;
  }

  std::cout << tally_header() << '\n' << tally_row(family.name, tally) << '\n';
  for (std::size_t i = 0; i < std::min(declines.size(), DECLINES_SHOWN); ++i) {
    std::cout << "  declined: " << declines[i] << '\n';
  }
  if (declines.size() > DECLINES_SHOWN) std::cout << "  and " << declines.size() - DECLINES_SHOWN << " more declined\n";
  if (family.target) {
    EXPECT_LE(static_cast<double>(declines.size()),
              target_declines_allowed(family.name) * static_cast<double>(streams->size()))
        << declines.size() << " of " << streams->size() << " streams declined";
  }
  if (family.name == "zlib") {
    EXPECT_LE(percentile(tally.corrections, 0.5), TARGET_MEDIAN_CORRECTION);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Corpus, ::testing::ValuesIn(family_names()), test_name);

// A stream of more than 32 MiB of plain data is analysed in several pieces, each
// starting where the previous one ended, and re-created part by part; a container
// trailer behind the stream (gzip's CRC and size) is not part of it.
TEST(CorpusLargeStream, SpansSeveralPiecesAndRecreatesExactly) {
  const Input input = large_input();
  ASSERT_GT(input.bytes.size(), PIECE_PLAIN_LIMIT) << "too few system files for " << input.name;
  const ZlibSettings setting;
  std::vector<std::uint8_t> stream = zlib_deflate(input.bytes, setting);
  stream.insert(stream.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04});
  const RoundTrip trip = round_trip(stream);
  EXPECT_EQ(trip.verdict, Verdict::Exact) << describe(setting) << " of " << input.name << ": " << trip.detail;
  EXPECT_GE(trip.pieces, 2u);
  std::cout << describe(setting) << " of " << input.name << ": " << trip.pieces << " pieces, "
            << trip.correction_bytes << " correction bytes\n";
}

// A small zlib stream (level 6) whose beginning the dual scheme at zlib's level
// predicts better than zlib's own hash at a lower one; the dual scheme then finds
// no chain entry for a later length-3 reference. zlib's hash at the higher levels
// is tried too, and wins.
TEST(CorpusShippedStream, ALookalikeHashLeadingTheTrialsDoesNotWin) {
  const fs::path jar = "/usr/share/java/wagon-http-shaded-3.5.3.jar";
  const std::string member = "org/apache/maven/wagon/providers/http/httpclient/client/params/HttpClientParams.class";
  if (!fs::exists(jar)) GTEST_SKIP() << jar << " (Debian's libwagon-http-shaded-java) is not installed";
  std::vector<CorpusStream> streams;
  add_zip_members(read_bytes(jar), jar.string(), streams);
  const auto stream = std::ranges::find_if(streams, [&](const CorpusStream& s) { return s.name.ends_with(member); });
  ASSERT_NE(stream, streams.end());
  const RoundTrip trip = round_trip(stream->bytes);
  EXPECT_EQ(trip.verdict, Verdict::Exact) << trip.detail;
}

}  // namespace
}  // namespace kelp::quillon::corpus
