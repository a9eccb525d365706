// Makes the seeds of the quillon_recreate fuzz target: real zlib streams of a
// text, at settings that give dynamic, fixed and stored blocks, lazy, greedy and
// run-length matching, analysed into pieces and written in the target's input
// layout (per part: u32 plain length, u32 correction length, plain bytes,
// correction bytes). Called by scripts/fuzz.sh:
//
//   quillon_seeds OUT
//
// Fails when analysis accepts none of the streams: the target would then fuzz
// without a single valid part to start from.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon/corpus/round_trip.hpp"
#include "quillon/corpus/streams.hpp"

namespace {

using namespace kelp::quillon::corpus;

// The seeds stay within the fuzzer's input limit (scripts/fuzz.sh, -max_len).
constexpr std::size_t PLAIN_LIMIT = 24 * 1024;

// GPL-3's text, which every Debian system has, or numbered lines when it is missing.
std::vector<std::uint8_t> seed_text() {
  std::vector<std::uint8_t> text = read_bytes("/usr/share/common-licenses/GPL-3");
  for (int line = 0; text.size() < PLAIN_LIMIT; ++line) {
    const std::string numbered = "line " + std::to_string(line) + ": a deduplicating archiver keeps each chunk once\n";
    text.insert(text.end(), numbered.begin(), numbered.end());
  }
  text.resize(PLAIN_LIMIT);
  return text;
}

void append_u32(std::vector<std::uint8_t>& out, std::size_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::vector<std::uint8_t> seed_of(const AnalysedStream& stream) {
  std::vector<std::uint8_t> seed;
  for (const kelp::quillon::AnalysedPiece& piece : stream.pieces) {
    append_u32(seed, piece.plain.size());
    append_u32(seed, piece.corrections.size());
    seed.insert(seed.end(), piece.plain.begin(), piece.plain.end());
    seed.insert(seed.end(), piece.corrections.begin(), piece.corrections.end());
  }
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillon_seeds OUT\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const std::vector<std::uint8_t> text = seed_text();
  const std::vector<ZlibSettings> settings = {{.level = 6},
                                              {.level = 1},
                                              {.level = 9},
                                              {.level = 0},
                                              {.level = 6, .strategy = Z_FIXED},
                                              {.level = 6, .strategy = Z_HUFFMAN_ONLY},
                                              {.level = 6, .strategy = Z_RLE},
                                              {.level = 6, .memory_level = 9, .window_bits = 10}};
  int written = 0;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const kelp::quillon::Expected<AnalysedStream> stream = analyse_stream(zlib_deflate(text, settings[i]));
    if (!stream) {
      std::fprintf(stderr, "quillon_seeds: %s: %s\n", describe(settings[i]).c_str(), stream.error().describe().c_str());
      continue;
    }
    if (!write_bytes(out / ("zlib-" + std::to_string(i)), seed_of(*stream))) {
      std::fprintf(stderr, "quillon_seeds: cannot write into %s\n", out.c_str());
      return 1;
    }
    ++written;
  }
  if (written == 0) {
    std::fprintf(stderr, "quillon_seeds: analysis accepted none of the streams\n");
    return 1;
  }
  return 0;
}
