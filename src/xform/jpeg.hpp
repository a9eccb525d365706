// The JPEG transform: a JPEG file is stored as a JPEG XL stream made by libjxl's
// lossless JPEG transcoding, which re-codes the file's DCT coefficients with a
// better model and keeps what it needs to rebuild the original file byte for
// byte. kelp has no JPEG codec of its own; whatever libjxl cannot transcode
// exactly is left to the caller to store plain.
//
// libjxl never runs in kelp's own process: a hostile stream in an archive, or a
// crafted JPEG, could crash it or corrupt its memory. Transcoding and rebuilding
// run in JPEG workers, kelp processes started as `kelp --jpeg-worker` and kept
// for later jobs (platform/worker_process.hpp), each confined and given only the
// memory its job was granted. Images are sized before libjxl sees them: one that
// would not fit the image memory limit, or that a JPEG of its size cannot hold,
// is refused without decoding anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/worker_process.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::xform {

// JPEG files outside these sizes are never transcoded; a stored stream above the
// largest size is not decoded either.
inline constexpr std::uint64_t MIN_JPEG_SIZE = 512;
inline constexpr std::uint64_t MAX_JPEG_SIZE = 134217728;

// libjxl codes one image with at most this many threads.
inline constexpr std::size_t MAX_JPEG_THREADS = 8;

// The command-line argument that makes kelp a JPEG worker.
inline constexpr std::string_view JPEG_WORKER_ARGUMENT = "--jpeg-worker";

// Serves the requests of the kelp process that started this one, on standard
// input and output, until its input ends; returns the exit status.
[[nodiscard]] int serve_jpeg_worker();

// Sets the program that JPEG workers run, as `program --jpeg-worker`: kelp names
// itself ("/proc/self/exe"), test and fuzz programs the kelp binary they were
// built with. Call before any JPEG work; until then transcoding declines every
// file and decoding fails.
void set_jpeg_worker_program(const std::filesystem::path& program);

// The pixels of a JPEG file's frame as its frame header states them, found by
// walking the marker segments before the first scan without decoding anything; 0
// when no frame header comes first.
[[nodiscard]] std::uint64_t jpeg_frame_pixels(Bytes jpeg);

// The memory that transcoding the JPEG file `jpeg` is expected to take, from its
// frame header; nothing when the file is declined before libjxl sees it: no frame
// header, more pixels than a JPEG of its size can hold or than a decoder may
// rebuild, or an estimate above the image memory limit.
[[nodiscard]] std::optional<std::uint64_t> transcode_estimate(Bytes jpeg);

// The memory that rebuilding a JPEG file of `jpeg_size` bytes from a stream whose
// header declares a `width` × `height` image is expected to take. Fails with "jpeg
// decode failed: image too large" (more pixels than fit the image memory limit)
// or "jpeg decode failed: {width}x{height} image too large for a JPEG of {size}
// bytes" (a real JPEG of that many pixels cannot be that small: every pixel lies
// in an 8 × 8 block of some component that is subsampled at most 2 × 2, and each
// such block costs at least one bit).
[[nodiscard]] Result<std::uint64_t> rebuild_estimate(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t jpeg_size);

// The JPEG XL stream of the JPEG file `jpeg`, from which `decode_jpeg` rebuilds
// `jpeg` exactly. Nothing when the file is outside the sizes above, is declined
// by `transcode_estimate`, libjxl cannot transcode it (arithmetic coding, damage,
// some progressive files with restart intervals, ...), or its worker crashes,
// hangs or runs out of memory. The file goes to the idle worker `choice` names.
// Prints nothing.
[[nodiscard]] std::optional<ByteVector> encode_jpeg(Bytes jpeg,
                                                  platform::WorkerChoice choice = platform::WorkerChoice::LastGivenBack);

// Hands the JPEG file of `jpeg_size` bytes rebuilt from the JPEG XL stream `jxl`
// to `sink`, in order and in pieces. Fails with the errors of `rebuild_estimate`
// before anything is decoded, with "jpeg decode failed: {}" (libjxl's failure: a
// truncated or damaged stream, a stream without JPEG reconstruction data, an
// output above 128 MiB), with "jpeg decoder crashed" (the worker died, hung, ran
// out of the memory it was granted or broke the protocol), with "jpeg decoder
// unavailable" caused by why no worker started, or with the sink's error as it
// is. A worker that says more than `jpeg_size` bytes is not stopped here: the
// sink must check the length. Prints nothing.
[[nodiscard]] Result<void> decode_jpeg(Bytes jxl, std::uint64_t jpeg_size,
                                       const std::function<Result<void>(Bytes)>& sink);

}  // namespace kelp::xform
