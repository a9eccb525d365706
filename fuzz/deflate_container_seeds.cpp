// Makes the seeds of the deflate_container fuzz target: the container streams of
// real zip, gzip and PNG files (fuzz/make_seeds.sh gathers them), each written to
// OUT when it is small enough for the fuzzer's input limit. Called by
// scripts/fuzz.sh:
//
//   deflate_container_seeds OUT FILE...
//
// Fails when no file gives a seed: the target would then fuzz without a single
// valid record of a deflate stream to start from.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "xform/deflate_container.hpp"

namespace {

// The seeds stay within the fuzzer's input limit (scripts/fuzz.sh, -max_len).
constexpr std::size_t SEED_LIMIT = 65536;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_bytes(const std::filesystem::path& path, kelp::Bytes bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool begins_with(const std::vector<std::uint8_t>& file, std::initializer_list<std::uint8_t> magic) {
  return file.size() >= magic.size() && std::equal(magic.begin(), magic.end(), file.begin());
}

// The container stream of `file` by what it begins with, as create transforms it.
std::optional<kelp::xform::ContainerOutput> container_of(const std::vector<std::uint8_t>& file) {
  kelp::xform::CappedMemory memory;
  if (begins_with(file, {'P', 'K', 3, 4}))
    return kelp::xform::encode_zip(file, kelp::xform::LooseMatcher(), false, memory);
  if (begins_with(file, {0x1F, 0x8B, 8})) return kelp::xform::encode_gzip(file, memory);
  if (begins_with(file, {0x89, 'P', 'N', 'G'})) return kelp::xform::encode_png(file, memory);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: deflate_container_seeds OUT FILE...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  int written = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    const std::optional<kelp::xform::ContainerOutput> container = container_of(read_bytes(file));
    if (!container || container->stream.size() > SEED_LIMIT) continue;
    if (!write_bytes(out / file.filename(), container->stream)) {
      std::fprintf(stderr, "deflate_container_seeds: cannot write into %s\n", out.c_str());
      return 1;
    }
    ++written;
  }
  if (written == 0) {
    std::fprintf(stderr, "deflate_container_seeds: none of the files gave a container small enough\n");
    return 1;
  }
  return 0;
}
