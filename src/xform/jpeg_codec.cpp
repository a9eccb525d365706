#include "xform/jpeg_codec.hpp"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <span>

#include "xform/jpeg.hpp"

namespace kelp::xform {
namespace {

// The encoder effort. On Debian's photos efforts 3 and 7 (libjxl's default) gave
// the same streams to a few bytes at the same speed, and effort 1 saved 8 % of
// the bytes where they saved 19.7 %; 3 is the lower of the two
// (bench/jpeg_bench.cpp measures the saving and speed at the chosen one).
constexpr std::int64_t ENCODE_EFFORT = 3;

// libjxl 0.7 writes a rebuilt JPEG only into a buffer that holds all of it: when
// the buffer is too small it writes nothing and asks for more room. The buffer
// starts at the expected size (at least this much) and doubles up to the largest
// JPEG.
constexpr std::size_t SMALLEST_OUTPUT_BUFFER = 64 * 1024;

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

// Hands the part of `buffer` that libjxl filled to the sink; libjxl lets go of the
// buffer.
bool hand_over(JxlDecoder* decoder, std::span<std::uint8_t> buffer, const std::function<bool(Bytes)>& sink) {
  const std::size_t unused = JxlDecoderReleaseJPEGBuffer(decoder);
  return sink(Bytes(buffer).first(buffer.size() - unused));
}

bool admitted(JxlDecoder* decoder, const std::function<bool(ImageSize)>& admit) {
  JxlBasicInfo info;
  return JxlDecoderGetBasicInfo(decoder, &info) == JXL_DEC_SUCCESS && admit({info.xsize, info.ysize});
}

}  // namespace

std::optional<ByteVector> transcode_jpeg(Bytes jpeg, std::size_t threads) {
  const auto encoder = JxlEncoderMake(nullptr);
  const auto runner = JxlThreadParallelRunnerMake(nullptr, threads);
  if (!encoder || !runner) return std::nullopt;
  if (JxlEncoderSetParallelRunner(encoder.get(), JxlThreadParallelRunner, runner.get()) != JXL_ENC_SUCCESS ||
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

std::optional<std::string_view> rebuild_failure_text(RebuildFailure failure) {
  switch (failure) {
    case RebuildFailure::CannotStart: return "cannot start the decoder";
    case RebuildFailure::Damaged: return "damaged stream";
    case RebuildFailure::Truncated: return "truncated stream";
    case RebuildFailure::NoReconstructionData: return "no JPEG reconstruction data";
    case RebuildFailure::OutputTooLarge: return "output too large";
    case RebuildFailure::Stopped: return "stopped";
  }
  return std::nullopt;
}

std::expected<void, RebuildFailure> rebuild_jpeg(Bytes jxl, std::uint64_t expected_size, std::size_t threads,
                                                 const std::function<bool(ImageSize)>& admit,
                                                 const std::function<bool(Bytes)>& sink) {
  using Failed = std::unexpected<RebuildFailure>;
  const auto decoder = JxlDecoderMake(nullptr);
  const auto runner = JxlThreadParallelRunnerMake(nullptr, threads);
  if (!decoder || !runner) return Failed(RebuildFailure::CannotStart);
  JxlDecoder* dec = decoder.get();
  if (JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec, jxl.data(), jxl.size()) != JXL_DEC_SUCCESS) {
    return Failed(RebuildFailure::CannotStart);
  }
  JxlDecoderCloseInput(dec);
  ByteVector buffer;
  bool rebuilding = false;
  bool rebuilt = false;
  for (;;) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO:
        if (!admitted(dec, admit)) return Failed(RebuildFailure::Stopped);
        break;
      case JXL_DEC_JPEG_RECONSTRUCTION:
        rebuilding = true;
        buffer = ByteVector(
            static_cast<std::size_t>(std::clamp<std::uint64_t>(expected_size, SMALLEST_OUTPUT_BUFFER, MAX_JPEG_SIZE)));
        JxlDecoderSetJPEGBuffer(dec, buffer.data(), buffer.size());
        break;
      case JXL_DEC_JPEG_NEED_MORE_OUTPUT:
        if (!hand_over(dec, buffer, sink)) return Failed(RebuildFailure::Stopped);
        if (buffer.size() >= MAX_JPEG_SIZE) return Failed(RebuildFailure::OutputTooLarge);
        buffer = ByteVector(std::min<std::size_t>(2 * buffer.size(), MAX_JPEG_SIZE));
        JxlDecoderSetJPEGBuffer(dec, buffer.data(), buffer.size());
        break;
      case JXL_DEC_FULL_IMAGE:
        if (!rebuilding) return Failed(RebuildFailure::NoReconstructionData);
        if (!hand_over(dec, buffer, sink)) return Failed(RebuildFailure::Stopped);
        rebuilt = true;
        break;
      case JXL_DEC_SUCCESS:
        if (!rebuilt) return Failed(RebuildFailure::NoReconstructionData);
        return {};
      case JXL_DEC_NEED_MORE_INPUT:
        return Failed(RebuildFailure::Truncated);
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        return Failed(RebuildFailure::NoReconstructionData);
      default:
        return Failed(RebuildFailure::Damaged);
    }
  }
}

}  // namespace kelp::xform
