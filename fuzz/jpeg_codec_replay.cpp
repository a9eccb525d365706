// Replays an input of the jpeg_restore fuzz target through what a JPEG worker runs
// (jpeg_codec.hpp), in this process, where the sanitizers see it: the target runs
// that code in workers whose standard error goes nowhere and takes any death of a
// worker for a crash of libjxl, so a fault of kelp's own code in a worker would
// pass unseen. scripts/fuzz.sh runs it on every input of a long run's corpus.
//
//   jpeg_codec_replay INPUT
//
// Does with INPUT what the target has a worker do: a JPEG is transcoded and its
// stream rebuilt; anything else is rebuilt for a 4 MiB original. An image that
// kelp would refuse to rebuild is stopped at its size, as kelp stops it. Exits 0
// whatever libjxl made of the input; a crash or a sanitizer report ends it
// otherwise.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/bytes.hpp"
#include "xform/jpeg.hpp"
#include "xform/jpeg_codec.hpp"

namespace {

constexpr std::uint64_t ORIGINAL_SIZE = 4 << 20;
// As many threads as a worker gives a small file: libjxl's own threads run too.
constexpr std::size_t THREADS = 2;

kelp::ByteVector read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  return {bytes.begin(), bytes.end()};
}

bool is_jpeg(kelp::Bytes input) { return input.size() >= 3 && input[0] == 0xFF && input[1] == 0xD8 && input[2] == 0xFF; }

void rebuild(kelp::Bytes stream, std::uint64_t jpeg_size) {
  const auto admit = [&](kelp::xform::ImageSize size) {
    return kelp::xform::rebuild_estimate(size.width, size.height, jpeg_size).has_value();
  };
  (void)kelp::xform::rebuild_jpeg(stream, jpeg_size, THREADS, admit, [](kelp::Bytes) { return true; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jpeg_codec_replay INPUT\n");
    return 2;
  }
  try {
    const kelp::ByteVector input = read_all(argv[1]);
    if (!is_jpeg(input)) {
      rebuild(input, ORIGINAL_SIZE);
      return 0;
    }
    // As a worker, which gets a JPEG only once kelp has sized it.
    if (input.size() < kelp::xform::MIN_JPEG_SIZE || !kelp::xform::transcode_estimate(input)) return 0;
    const auto stream = kelp::xform::transcode_jpeg(input, THREADS);
    if (stream) rebuild(*stream, input.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jpeg_codec_replay: %s\n", e.what());
    return 1;
  }
}
