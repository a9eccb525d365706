// The JPEG worker: a kelp process that serves transcode and rebuild requests
// (jpeg_protocol.hpp) with libjxl, confined before it reads its first request.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/worker_process.hpp"
#include "support/file.hpp"
#include "xform/image_memory.hpp"
#include "xform/jpeg.hpp"
#include "xform/jpeg_codec.hpp"
#include "xform/jpeg_protocol.hpp"

namespace kelp::xform {
namespace {

using xform::jpeg_protocol::Reply;

// One heap for the C library: libjxl's image buffers are pooled (image_memory.hpp),
// so the heap serves only small blocks, and each further heap it would add for a
// thread reserves 64 MiB of the worker's address space.
constexpr int WORKER_HEAPS = 1;

// The heap keeps what it took at its top between images rather than giving it
// back: it serves only the small blocks, so the most it keeps is what one image
// needed of them at once, and an image that needs as many again reuses its pages
// instead of having the kernel fault in and zero fresh ones (the heap shrank and
// grew some 3000 times over a create run of 160 photos).
constexpr int HEAP_KEPT_AT_TOP = 256 << 20;

// Fills `into` from standard input: false at its end or on an error.
bool read_input(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
    if (n > 0) {
      into = into.subspan(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool write_output(Bytes bytes) { return write_all(STDOUT_FILENO, bytes).has_value(); }

bool send_tag(Reply reply) {
  const auto tag = static_cast<std::uint8_t>(reply);
  return write_output({&tag, 1});
}

// A reply carrying `bytes`: its tag, their length, then them.
bool send_bytes(Reply reply, Bytes bytes) {
  std::array<std::uint8_t, 9> head{static_cast<std::uint8_t>(reply)};
  store_le(head.data() + 1, std::uint64_t{bytes.size()});
  return write_output(head) && write_output(bytes);
}

bool serve_transcode(Bytes jpeg, std::size_t threads) {
  const auto stream = transcode_jpeg(jpeg, threads);
  return stream ? send_bytes(Reply::Stream, *stream) : send_tag(Reply::Declined);
}

bool serve_rebuild(Bytes jxl, std::uint64_t expected_size, std::size_t threads) {
  bool talking = true;  // false once a read or write of the conversation failed
  const auto admit = [&](ImageSize size) {
    std::array<std::uint8_t, 9> message{static_cast<std::uint8_t>(Reply::Size)};
    store_le(message.data() + 1, size.width);
    store_le(message.data() + 5, size.height);
    std::uint8_t answer = 0;
    talking = write_output(message) && read_input({&answer, 1});
    return talking && answer == static_cast<std::uint8_t>(xform::jpeg_protocol::Answer::Go);
  };
  const auto sink = [&](Bytes piece) { return talking = send_bytes(Reply::Piece, piece); };
  const auto rebuilt = rebuild_jpeg(jxl, expected_size, threads, admit, sink);
  if (!talking) return false;
  if (rebuilt) return send_tag(Reply::Done);
  // Stopped with the conversation intact: kelp answered Stop and expects nothing.
  if (rebuilt.error() == RebuildFailure::Stopped) return true;
  const std::array<std::uint8_t, 2> failed{static_cast<std::uint8_t>(Reply::Failed),
                                           static_cast<std::uint8_t>(rebuilt.error())};
  return write_output(failed);
}

bool serve(const xform::jpeg_protocol::RequestHead& head, Bytes input) {
  const std::size_t threads = std::clamp<std::size_t>(head.threads, 1, MAX_JPEG_THREADS);
  switch (head.request) {
    case xform::jpeg_protocol::Request::Transcode:
      return serve_transcode(input, threads);
    case xform::jpeg_protocol::Request::Rebuild:
      return serve_rebuild(input, head.expected_size, threads);
  }
  return false;
}

// Serves one request; false when the conversation cannot go on.
bool serve_request() {
  std::array<std::uint8_t, xform::jpeg_protocol::REQUEST_HEAD_SIZE> head_bytes{};
  if (!read_input(head_bytes)) return false;
  const xform::jpeg_protocol::RequestHead head = xform::jpeg_protocol::decode_head(head_bytes);
  if (head.length > MAX_JPEG_SIZE) return false;
  bool served = false;
  {
    ByteVector input(head.length);
    served = read_input(input) && serve(head, input);
  }
  // The next job's address-space limit leaves room for what is kept, up to what
  // kelp said.
  release_image_memory(static_cast<std::size_t>(head.keep));
  return served;
}

}  // namespace

int serve_jpeg_worker() {
  mallopt(M_ARENA_MAX, WORKER_HEAPS);
  mallopt(M_TRIM_THRESHOLD, HEAP_KEPT_AT_TOP);
  pool_image_memory();
  if (!platform::confine_worker() || !write_output(as_bytes(xform::jpeg_protocol::GREETING))) return 1;
  while (serve_request()) {
  }
  return 0;
}

}  // namespace kelp::xform
