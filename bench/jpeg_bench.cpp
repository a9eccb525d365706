// The JPEG transform's codec on the JPEG files named on the command line (Debian's
// photos in /usr/share/backgrounds when none are), in this process rather than in
// kelp's workers: per file and in total, the saving and the encode and decode
// speed in MB per second of CPU time (all of libjxl's threads counted), so that
// the numbers hold on a busy machine too, and the share of it spent in the
// kernel. Every stream is checked to decode back to its file. The codec's memory
// is pooled between images as in the workers.
//
//   build/bench/jpeg_bench [FILE...]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file.hpp"
#include "xform/image_memory.hpp"
#include "xform/jpeg.hpp"
#include "xform/jpeg_codec.hpp"

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double system_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
}

struct Totals {
  double input = 0;
  double stream = 0;
  double encode_seconds = 0;
  double decode_seconds = 0;
};

// What a JPEG worker keeps between images at -j 2.
constexpr std::size_t KEPT_BETWEEN_IMAGES = std::size_t{3} << 29;

std::vector<std::filesystem::path> inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> files(argv + 1, argv + argc);
  if (files.empty()) {
    for (const auto& item : std::filesystem::directory_iterator("/usr/share/backgrounds")) {
      if (item.path().extension() == ".jpg") files.push_back(item.path());
    }
  }
  return files;
}

kelp::Result<kelp::MappedFile> map_file(const std::filesystem::path& path) {
  const kelp::UniqueFd fd = KELP_TRY(kelp::open_read_only(path));
  const std::uint64_t size = KELP_TRY(kelp::file_size(fd.get()));
  return kelp::MappedFile::map(fd.get(), size, kelp::Access::Sequential);
}

void report(const std::string& name, double input, double stream, double encode_seconds, double decode_seconds) {
  std::printf("%-44s %10.0f -> %10.0f  %5.1f %% saved  encode %5.2f MB/s  decode %5.2f MB/s\n", name.c_str(), input,
              stream, 100.0 * (1.0 - stream / input), input / encode_seconds / 1e6, input / decode_seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  kelp::xform::pool_image_memory();
  const double system_start = system_seconds();
  const double cpu_start = cpu_seconds();
  const std::size_t threads = std::min<std::size_t>(kelp::xform::MAX_JPEG_THREADS, std::thread::hardware_concurrency());
  Totals totals;
  for (const auto& path : inputs(argc, argv)) {
    const auto mapped = map_file(path);
    if (!mapped) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), mapped.error().message().c_str());
      return 1;
    }
    const kelp::Bytes jpeg = mapped->bytes();
    const double start = cpu_seconds();
    const auto stream = kelp::xform::transcode_jpeg(jpeg, threads);
    const double encoded = cpu_seconds();
    if (!stream) {
      std::printf("%-44s declined\n", path.filename().c_str());
      continue;
    }
    kelp::ByteVector restored;
    const auto decoded = kelp::xform::rebuild_jpeg(
        *stream, jpeg.size(), threads, [](kelp::xform::ImageSize) { return true; },
        [&](kelp::Bytes piece) {
          kelp::append_bytes(restored, piece);
          return true;
        });
    const double decode_seconds = cpu_seconds() - encoded;
    if (!decoded || !std::ranges::equal(restored, jpeg)) {
      std::fprintf(stderr, "%s: the stream does not decode back\n", path.c_str());
      return 1;
    }
    report(path.filename().string(), static_cast<double>(jpeg.size()), static_cast<double>(stream->size()),
           encoded - start, decode_seconds);
    totals.input += static_cast<double>(jpeg.size());
    totals.stream += static_cast<double>(stream->size());
    totals.encode_seconds += encoded - start;
    totals.decode_seconds += decode_seconds;
    kelp::xform::release_image_memory(KEPT_BETWEEN_IMAGES);
  }
  if (totals.input > 0) report("total", totals.input, totals.stream, totals.encode_seconds, totals.decode_seconds);
  std::printf("system time %.1f %% of CPU time\n",
              100.0 * (system_seconds() - system_start) / (cpu_seconds() - cpu_start));
  return 0;
}
