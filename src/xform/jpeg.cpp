#include "xform/jpeg.hpp"

#include <dlfcn.h>
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/memory_gate.hpp"

namespace kelp {
namespace {

// libjxl as Debian builds it reports every failure on standard error (a
// "JXL_FAILURE: Error reading JPEG" line and the file and line of each check on
// the way out), through the C library's fortified printf functions, and has no
// switch to turn that off. A declined file must stay silent and kelp's standard
// error must stay kelp's, so the definitions at the end of this file take the
// place of the C library's and drop what a thread prints while it is marked
// quiet. Only the thread calling libjxl (for the length of the call) and the
// threads of libjxl's runner are marked, so what other threads print meanwhile
// goes out unchanged.
thread_local bool quiet_thread = false;

class QuietThread {
 public:
  QuietThread() : was_quiet_(std::exchange(quiet_thread, true)) {}
  ~QuietThread() { quiet_thread = was_quiet_; }
  QuietThread(const QuietThread&) = delete;
  QuietThread& operator=(const QuietThread&) = delete;

 private:
  bool was_quiet_;
};

// The encoder effort. On Debian's photos efforts 3 and 7 (libjxl's default) gave
// the same streams to a few bytes at the same speed, and effort 1 saved 8 % of
// the bytes where they saved 19.7 %; 3 is the lower of the two
// (bench/jpeg_bench.cpp measures the saving and speed at the chosen one).
constexpr std::int64_t ENCODE_EFFORT = 3;

// One thread per this many bytes of input, up to `MAX_THREADS`: libjxl splits an
// image into groups of 256 × 256 pixels, and a small file has too few of them to
// pay for starting threads.
constexpr std::size_t BYTES_PER_THREAD = 256 * 1024;
constexpr std::size_t MAX_THREADS = 8;

// libjxl 0.7 writes a rebuilt JPEG only into a buffer that holds all of it: when
// the buffer is too small it writes nothing and asks for more room. The buffer
// starts at the expected size (or this much when none is known) and doubles up
// to the largest JPEG.
constexpr std::size_t SMALLEST_OUTPUT_BUFFER = 64 * 1024;

// The largest image decoded, in pixels (JPEG XL's level 5 limit); a damaged
// header claiming more is not allowed to make libjxl allocate for it.
constexpr std::uint64_t MAX_PIXELS = std::uint64_t{1} << 28;

// libjxl holds an image several times over while it transcodes it, at most about
// this much per pixel (Debian's photos took 20 to 32 bytes: 490 MB for one of 24
// megapixels, 540 MB for one of 17).
// Images are transcoded side by side only while their estimates fit in
// IMAGE_MEMORY_LIMIT, so that a pool of many workers does not take that much per
// worker at once; one image always proceeds, and libjxl's runner spreads it over
// the cores by itself.
constexpr std::uint64_t BYTES_PER_PIXEL = 32;
constexpr std::uint64_t IMAGE_MEMORY_LIMIT = std::uint64_t{1} << 30;

MemoryGate& image_memory() {
  static MemoryGate gate(IMAGE_MEMORY_LIMIT);
  return gate;
}

bool is_frame_header(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::uint64_t jpeg_frame_pixels(Bytes jpeg) {
  constexpr std::size_t SEGMENT_HEAD = 4;  // 0xFF, the marker, a 16-bit length
  constexpr std::size_t FRAME_HEAD = 9;    // ... precision, height, width
  std::size_t at = 2;
  while (at + SEGMENT_HEAD <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {
      ++at;
    } else if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
    } else if (is_frame_header(marker)) {
      if (at + FRAME_HEAD > jpeg.size()) return 0;
      const std::uint64_t height = load_be<std::uint16_t>(jpeg.data() + at + 5);
      return height * load_be<std::uint16_t>(jpeg.data() + at + 7);
    } else if (marker == 0xDA || marker == 0xD9) {
      return 0;
    } else {
      at += 2 + std::size_t{load_be<std::uint16_t>(jpeg.data() + at + 2)};
    }
  }
  return 0;
}

namespace {

std::size_t threads_for(std::size_t input_size) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(input_size / BYTES_PER_THREAD, 1, std::min(MAX_THREADS, cores));
}

// A work item of libjxl that marks the runner's thread quiet before it runs.
struct QuietWork {
  void* opaque;
  JxlParallelRunInit init;
  JxlParallelRunFunction run;
};

JxlParallelRetCode init_quietly(void* work, std::size_t threads) {
  const QuietThread quiet;
  const auto& item = *static_cast<QuietWork*>(work);
  return item.init(item.opaque, threads);
}

void run_quietly(void* work, std::uint32_t value, std::size_t thread) {
  const QuietThread quiet;
  const auto& item = *static_cast<QuietWork*>(work);
  item.run(item.opaque, value, thread);
}

// libjxl's thread runner, each of its threads quiet.
JxlParallelRetCode quiet_runner(void* runner, void* opaque, JxlParallelRunInit init, JxlParallelRunFunction run,
                                std::uint32_t start, std::uint32_t end) {
  QuietWork work{opaque, init, run};
  return JxlThreadParallelRunner(runner, &work, init_quietly, run_quietly, start, end);
}

// The encoder's stream, when it is shorter than the JPEG (a longer one could
// never be kept).
std::optional<ByteVector> take_stream(JxlEncoder* encoder, std::size_t jpeg_size) {
  ByteVector stream(jpeg_size);
  std::uint8_t* next = stream.data();
  std::size_t room = stream.size();
  if (JxlEncoderProcessOutput(encoder, &next, &room) != JXL_ENC_SUCCESS) return std::nullopt;
  stream.resize(stream.size() - room);
  return stream;
}

std::unexpected<Error> decode_failure(std::string_view reason) {
  return fail("jpeg decode failed: " + std::string(reason));
}

// Hands the part of `buffer` that libjxl filled to the sink; libjxl lets go of the
// buffer.
Result<void> hand_over(JxlDecoder* decoder, std::span<std::uint8_t> buffer,
                       const std::function<Result<void>(Bytes)>& sink) {
  const std::size_t unused = JxlDecoderReleaseJPEGBuffer(decoder);
  return sink(Bytes(buffer).first(buffer.size() - unused));
}

std::size_t first_output_buffer(std::uint64_t expected_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(expected_size, SMALLEST_OUTPUT_BUFFER, MAX_JPEG_SIZE));
}

// The image's pixels, which must be within MAX_PIXELS.
Result<std::uint64_t> image_pixels(JxlDecoder* decoder) {
  JxlBasicInfo info;
  if (JxlDecoderGetBasicInfo(decoder, &info) != JXL_DEC_SUCCESS) return decode_failure("damaged stream");
  const std::uint64_t pixels = std::uint64_t{info.xsize} * info.ysize;
  if (pixels > MAX_PIXELS) return decode_failure("image too large");
  return pixels;
}

}  // namespace

std::optional<ByteVector> encode_jpeg(Bytes jpeg) {
  if (jpeg.size() < MIN_JPEG_SIZE || jpeg.size() > MAX_JPEG_SIZE) return std::nullopt;
  const MemoryGate::Pass pass(image_memory(), BYTES_PER_PIXEL * jpeg_frame_pixels(jpeg));
  const QuietThread quiet;
  const auto encoder = JxlEncoderMake(nullptr);
  const auto runner = JxlThreadParallelRunnerMake(nullptr, threads_for(jpeg.size()));
  if (!encoder || !runner) return std::nullopt;
  if (JxlEncoderSetParallelRunner(encoder.get(), quiet_runner, runner.get()) != JXL_ENC_SUCCESS ||
      JxlEncoderStoreJPEGMetadata(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS) {
    return std::nullopt;
  }
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
  if (settings == nullptr ||
      JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, ENCODE_EFFORT) != JXL_ENC_SUCCESS ||
      JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS) {
    return std::nullopt;
  }
  JxlEncoderCloseInput(encoder.get());
  return take_stream(encoder.get(), jpeg.size());
}

Result<void> decode_jpeg(Bytes jxl, std::uint64_t expected_size, const std::function<Result<void>(Bytes)>& sink) {
  const QuietThread quiet;
  const auto decoder = JxlDecoderMake(nullptr);
  const auto runner = JxlThreadParallelRunnerMake(nullptr, threads_for(jxl.size()));
  if (!decoder || !runner) return decode_failure("out of memory");
  JxlDecoder* dec = decoder.get();
  if (JxlDecoderSetParallelRunner(dec, quiet_runner, runner.get()) != JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec, jxl.data(), jxl.size()) != JXL_DEC_SUCCESS) {
    return decode_failure("cannot start the decoder");
  }
  JxlDecoderCloseInput(dec);
  ByteVector buffer(first_output_buffer(expected_size));
  bool rebuilding = false;
  bool rebuilt = false;
  std::optional<MemoryGate::Pass> pass;
  for (;;) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO:
        pass.emplace(image_memory(), BYTES_PER_PIXEL * KELP_TRY(image_pixels(dec)));
        break;
      case JXL_DEC_JPEG_RECONSTRUCTION:
        rebuilding = true;
        JxlDecoderSetJPEGBuffer(dec, buffer.data(), buffer.size());
        break;
      case JXL_DEC_JPEG_NEED_MORE_OUTPUT:
        KELP_TRY(hand_over(dec, buffer, sink));
        if (buffer.size() >= MAX_JPEG_SIZE) return decode_failure("output too large");
        buffer = ByteVector(std::min<std::size_t>(2 * buffer.size(), MAX_JPEG_SIZE));
        JxlDecoderSetJPEGBuffer(dec, buffer.data(), buffer.size());
        break;
      case JXL_DEC_FULL_IMAGE:
        if (!rebuilding) return decode_failure("no JPEG reconstruction data");
        KELP_TRY(hand_over(dec, buffer, sink));
        rebuilt = true;
        break;
      case JXL_DEC_SUCCESS:
        if (!rebuilt) return decode_failure("no JPEG reconstruction data");
        return {};
      case JXL_DEC_NEED_MORE_INPUT:
        return decode_failure("truncated stream");
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        return decode_failure("no JPEG reconstruction data");
      default:
        return decode_failure("damaged stream");
    }
  }
}

}  // namespace kelp

namespace {

using VfprintfChk = int (*)(FILE*, int, const char*, va_list);

// The C library's own `__vfprintf_chk`, behind the definition below.
VfprintfChk c_library_vfprintf_chk() {
  static const auto function = reinterpret_cast<VfprintfChk>(dlsym(RTLD_NEXT, "__vfprintf_chk"));
  return function;
}

}  // namespace

// The fortified printf functions that libjxl prints with; see `quiet_thread`.
extern "C" int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
  if (kelp::quiet_thread) return 0;
  return c_library_vfprintf_chk()(stream, flag, format, args);
}

extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = __vfprintf_chk(stream, flag, format, args);
  va_end(args);
  return written;
}

extern "C" int __printf_chk(int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = __vfprintf_chk(stdout, flag, format, args);
  va_end(args);
  return written;
}
