// The conversation between kelp and a JPEG worker (jpeg.hpp) over the worker's
// standard input and output. Integers are little-endian.
//
// The worker says GREETING once it is ready. Then kelp sends requests, one at a
// time: a head (REQUEST_HEAD_SIZE bytes: the request, the thread count, the
// expected output size, the input's length and the memory the worker may keep
// once the job is done, see `encode_head`) and the input.
//
//   Transcode: the worker answers Stream (the stream's length, 8 bytes, then the
//   stream, never longer than the input) or Declined.
//   Rebuild: the worker answers Size (the declared width and height, 4 bytes
//   each) or Failed (a RebuildFailure, 1 byte). kelp answers Go or Stop (1 byte).
//   After Go the worker sends Pieces (a length, 8 bytes, then that many bytes of
//   the JPEG) and ends with Done or Failed.
//
// After an exchange the worker waits for the next request, and exits at the end
// of its input. kelp checks everything a worker sends; the worker trusts kelp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/bytes.hpp"

namespace kelp::xform::jpeg_protocol {

inline constexpr std::string_view GREETING = "kelp jpeg worker 2\n";

enum class Request : std::uint8_t { Transcode = 1, Rebuild = 2 };
enum class Reply : std::uint8_t { Stream = 1, Declined = 2, Size = 3, Piece = 4, Done = 5, Failed = 6 };
enum class Answer : std::uint8_t { Stop = 0, Go = 1 };

struct RequestHead {
  Request request = Request::Transcode;
  std::uint8_t threads = 1;
  std::uint64_t expected_size = 0;  // of a rebuilt JPEG, when known
  std::uint64_t length = 0;         // of the input that follows
  std::uint64_t keep = 0;           // free image memory kept for the next job
};

inline constexpr std::size_t REQUEST_HEAD_SIZE = 26;

[[nodiscard]] inline std::array<std::uint8_t, REQUEST_HEAD_SIZE> encode_head(const RequestHead& head) {
  std::array<std::uint8_t, REQUEST_HEAD_SIZE> bytes{};
  bytes[0] = static_cast<std::uint8_t>(head.request);
  bytes[1] = head.threads;
  store_le(bytes.data() + 2, head.expected_size);
  store_le(bytes.data() + 10, head.length);
  store_le(bytes.data() + 18, head.keep);
  return bytes;
}

[[nodiscard]] inline RequestHead decode_head(const std::array<std::uint8_t, REQUEST_HEAD_SIZE>& bytes) {
  return {.request = static_cast<Request>(bytes[0]),
          .threads = bytes[1],
          .expected_size = load_le<std::uint64_t>(bytes.data() + 2),
          .length = load_le<std::uint64_t>(bytes.data() + 10),
          .keep = load_le<std::uint64_t>(bytes.data() + 18)};
}

}  // namespace kelp::xform::jpeg_protocol
