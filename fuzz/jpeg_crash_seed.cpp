// Makes the seed of the jpeg_restore fuzz target that crashes libjxl 0.7's
// decoder: the JPEG XL container of a colour JPEG with the JPEG reconstruction box
// ("jbrd") of the greyscale JPEG of the same picture. Called by
// fuzz/make_jpeg_seeds.sh with JPEG files that cjpeg made:
//
//   jpeg_crash_seed COLOUR.jpg GREY.jpg OUT
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/bytes.hpp"
#include "xform/jpeg_codec.hpp"
#include "xform/jxl_streams.hpp"

namespace {

kelp::ByteVector read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  return {bytes.begin(), bytes.end()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: jpeg_crash_seed COLOUR.jpg GREY.jpg OUT\n");
    return 2;
  }
  const auto colour = kelp::xform::transcode_jpeg(read_all(argv[1]), 1);
  const auto grey = kelp::xform::transcode_jpeg(read_all(argv[2]), 1);
  if (!colour || !grey) {
    std::fprintf(stderr, "jpeg_crash_seed: libjxl declined %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  try {
    const kelp::ByteVector stream = kelp::testing::with_boxes_of(*colour, *grey, "jbrd");
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    return out ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "jpeg_crash_seed: %s\n", error.what());
    return 1;
  }
}
