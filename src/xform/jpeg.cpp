#include "xform/jpeg.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/worker_process.hpp"
#include "support/memory_gate.hpp"
#include "support/pool.hpp"
#include "xform/jpeg_codec.hpp"
#include "xform/jpeg_protocol.hpp"

namespace kelp::xform {
namespace {

using platform::Deadline;
using platform::Worker;
using platform::WorkerPool;
using xform::jpeg_protocol::Reply;

// One thread per this many bytes of input, up to `MAX_JPEG_THREADS`: libjxl splits
// an image into groups of 256 × 256 pixels, and a small file has too few of them
// to pay for starting threads.
constexpr std::size_t BYTES_PER_THREAD = 256 * 1024;

// libjxl holds an image several times over while it transcodes it, at most about
// ENCODE_BYTES_PER_PIXEL (Debian's photos took 20 to 32 bytes: 490 MB for one of
// 24 megapixels, 540 MB for one of 17); rebuilding a JPEG takes 5 to 7 bytes per
// pixel with the rebuilt file. Images are coded side by side only while their
// estimates fit in IMAGE_MEMORY_LIMIT, so that many workers do not take that much
// each at once; an image whose estimate alone passes the limit is refused, and
// so the largest image a decoder rebuilds has MAX_PIXELS (a square of 11585
// pixels; transcoding stops at 33.5 megapixels).
constexpr std::uint64_t ENCODE_BYTES_PER_PIXEL = 32;
constexpr std::uint64_t DECODE_BYTES_PER_PIXEL = 8;
constexpr std::uint64_t IMAGE_MEMORY_LIMIT = std::uint64_t{1} << 30;
constexpr std::uint64_t MAX_PIXELS = IMAGE_MEMORY_LIMIT / DECODE_BYTES_PER_PIXEL;

// A JPEG holds at most this many pixels per byte of its size. Each 8 × 8 block of
// a component costs at least one bit in the first scan that covers it (a Huffman
// code has at least one bit, and only later scans skip blocks by end-of-band
// runs), and JPEG XL rebuilds only JPEGs whose components are subsampled at most
// 2 × 2, so every component has a block per 16 × 16 pixels: 2048 pixels per
// byte. Twice that leaves a margin; cjpeg's smallest files (a flat grey image,
// one DC scan of one component) hold 512.
constexpr std::uint64_t MAX_PIXELS_PER_JPEG_BYTE = 4096;

// libjxl reserves more address space than it fills: with 8 threads Debian's
// photos took up to 64 bytes a pixel of it to transcode and 20 to rebuild, twice
// and two and a half times the estimates. A worker's address space is held to
// ADDRESS_SPACE_PER_ESTIMATED_BYTE times its job's estimate, plus its input and
// output, plus WORKER_BASE_MEMORY for the program and its libraries, the C
// library's heaps and the threads' stacks (which took up to 280 MiB).
constexpr std::uint64_t ADDRESS_SPACE_PER_ESTIMATED_BYTE = 4;
constexpr std::uint64_t WORKER_BASE_MEMORY = 512ull << 20;

// A worker keeps libjxl's large blocks between jobs (image_memory.hpp), so that
// their pages are faulted in and zeroed once per worker rather than once per
// image: transcoding a photo maps 55 to 70 bytes a pixel (1.35 GiB for 24
// megapixels), and with 256 MiB kept the kernel still took 16 to 19 % of a
// create run's CPU time on photos, zeroing fresh pages. The workers keep up to
// KEPT_IMAGE_MEMORY between them, each at least KEPT_PER_WORKER_MIN and at most
// KEPT_PER_WORKER_MAX. A job's address-space limit is its grant on top of what
// its worker holds when the job starts, of which at most the worker's share of
// the kept memory counts: what a job can take beyond what its worker already
// holds is its grant, however much the worker keeps.
constexpr std::uint64_t KEPT_IMAGE_MEMORY = std::uint64_t{3} << 30;
constexpr std::uint64_t KEPT_PER_WORKER_MIN = std::uint64_t{256} << 20;
constexpr std::uint64_t KEPT_PER_WORKER_MAX = std::uint64_t{3} << 29;

// The most any job is granted: an image at the limit, its input and its output,
// beside what its worker keeps.
constexpr std::uint64_t WORKER_MAX_MEMORY = KEPT_PER_WORKER_MAX + WORKER_BASE_MEMORY +
                                            ADDRESS_SPACE_PER_ESTIMATED_BYTE * IMAGE_MEMORY_LIMIT + 3 * MAX_JPEG_SIZE;

// A job may take JOB_TIME, plus a second per megapixel of its image and per 4 MiB
// of its input and output, before its worker is taken to hang and is killed:
// libjxl codes about ten megapixels a second on a core, and a busy machine may
// run several workers on each.
constexpr std::chrono::seconds JOB_TIME{30};
constexpr std::uint64_t JOB_PIXELS_PER_SECOND = 1'000'000;
constexpr std::uint64_t JOB_BYTES_PER_SECOND = 4 << 20;

// What kelp reads from a worker at a time, whatever length it announces.
constexpr std::size_t RECEIVE_BUFFER = 1 << 20;

constexpr const char* WORKER_CRASHED = "jpeg decoder crashed";

MemoryGate& image_memory() {
  static MemoryGate gate(IMAGE_MEMORY_LIMIT);
  return gate;
}

// The workers, once their program is set.
struct JpegWorkers {
  std::mutex mutex;
  std::unique_ptr<WorkerPool> pool;
};

JpegWorkers& jpeg_workers() {
  static JpegWorkers workers;
  return workers;
}

Result<WorkerPool::Lease> lease_worker(platform::WorkerChoice choice = platform::WorkerChoice::LastGivenBack) {
  WorkerPool* pool = nullptr;
  {
    JpegWorkers& workers = jpeg_workers();
    const std::scoped_lock lock(workers.mutex);
    pool = workers.pool.get();
  }
  if (pool == nullptr) return fail(Error("jpeg decoder unavailable").caused_by(Error("no worker program")));
  auto lease = pool->acquire(choice);
  if (!lease) return fail(Error("jpeg decoder unavailable").caused_by(lease.error()));
  return lease;
}

// libjxl's threads for an image, up to as many as kelp's pool has (`-j`): while
// every worker of the pool codes an image they share the cores, and an image
// coded alone, as the last ones of a run are, keeps them all busy.
std::uint8_t threads_for(std::size_t input_size) {
  const std::size_t cores = std::max(1u, pool_size());
  return static_cast<std::uint8_t>(
      std::clamp<std::size_t>(input_size / BYTES_PER_THREAD, 1, std::min(MAX_JPEG_THREADS, cores)));
}

// The free image memory a worker keeps after a job: the workers of kelp's pool
// (`-j`) share KEPT_IMAGE_MEMORY.
std::uint64_t kept_per_worker() {
  const std::uint64_t workers = std::max(1u, pool_size());
  return std::clamp(KEPT_IMAGE_MEMORY / workers, KEPT_PER_WORKER_MIN, KEPT_PER_WORKER_MAX);
}

// What a worker holds at the start of a job that its limits leave room for
// beside the job's grant.
std::uint64_t held_by(const Worker& worker) {
  return std::min(worker.address_space(), kept_per_worker());
}

Deadline job_deadline(std::uint64_t pixels, std::uint64_t bytes) {
  return std::chrono::steady_clock::now() + JOB_TIME +
         std::chrono::seconds(pixels / JOB_PIXELS_PER_SECOND + bytes / JOB_BYTES_PER_SECOND);
}

std::unexpected<Error> decode_failure(std::string_view reason) {
  return fail("jpeg decode failed: " + std::string(reason));
}

bool is_frame_header(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Whether `pixels` can come from a JPEG of `jpeg_size` bytes, and be rebuilt.
bool plausible_pixels(std::uint64_t pixels, std::uint64_t jpeg_size) {
  return pixels <= MAX_PIXELS && pixels / MAX_PIXELS_PER_JPEG_BYTE <= jpeg_size;
}

// A worker's conversation about one job, every read and write by the deadline.
class Conversation {
 public:
  Conversation(Worker& worker, Deadline deadline) : worker_(worker), deadline_(deadline) {}

  void extend(Deadline deadline) { deadline_ = deadline; }

  Result<void> send(Bytes bytes) { return worker_.send(bytes, deadline_); }

  Result<void> send_request(xform::jpeg_protocol::RequestHead head, Bytes input) {
    head.length = input.size();
    KELP_TRY(send(xform::jpeg_protocol::encode_head(head)));
    return send(input);
  }

  Result<void> receive(std::span<std::uint8_t> into) { return worker_.receive(into, deadline_); }

  template <class T>
  Result<T> receive() {
    std::array<std::uint8_t, sizeof(T)> bytes{};
    KELP_TRY(receive(bytes));
    return load_le<T>(bytes.data());
  }

  Result<Reply> receive_reply() { return static_cast<Reply>(KELP_TRY(receive<std::uint8_t>())); }

 private:
  Worker& worker_;
  Deadline deadline_;
};

std::unexpected<Error> protocol_violation() { return fail("protocol violation"); }

// The stream a worker transcoded `jpeg` to, nothing when it declined the file;
// fails when the conversation broke.
Result<std::optional<ByteVector>> transcode_in(Worker& worker, Bytes jpeg, std::uint64_t estimate) {
  KELP_TRY(worker.limit_memory(held_by(worker) + WORKER_BASE_MEMORY + 2 * jpeg.size() +
                               ADDRESS_SPACE_PER_ESTIMATED_BYTE * estimate));
  Conversation conversation(worker, job_deadline(estimate / ENCODE_BYTES_PER_PIXEL, 2 * jpeg.size()));
  KELP_TRY(conversation.send_request({.request = xform::jpeg_protocol::Request::Transcode,
                                      .threads = threads_for(jpeg.size()),
                                      .keep = kept_per_worker()},
                                     jpeg));
  const Reply reply = KELP_TRY(conversation.receive_reply());
  if (reply == Reply::Declined) return std::nullopt;
  if (reply != Reply::Stream) return protocol_violation();
  const auto length = KELP_TRY(conversation.receive<std::uint64_t>());
  if (length > jpeg.size()) return protocol_violation();
  ByteVector stream(static_cast<std::size_t>(length));
  KELP_TRY(conversation.receive(stream));
  return std::optional(std::move(stream));
}

// How a job ended when its conversation did not break: its error (none when it
// succeeded), and whether the worker is ready for another job.
struct JobEnd {
  std::optional<Error> error;
  bool worker_ready = true;
};

// The failure that a worker reports after Failed.
Result<JobEnd> receive_failure(Conversation& conversation) {
  const auto code = KELP_TRY(conversation.receive<std::uint8_t>());
  const auto text = rebuild_failure_text(static_cast<RebuildFailure>(code));
  if (!text) return protocol_violation();
  return JobEnd{.error = decode_failure(*text).error()};
}

// The rebuilt JPEG's pieces, to the sink, until the worker is done.
Result<JobEnd> receive_pieces(Conversation& conversation, const std::function<Result<void>(Bytes)>& sink) {
  ByteVector buffer;
  for (;;) {
    const Reply reply = KELP_TRY(conversation.receive_reply());
    if (reply == Reply::Done) return JobEnd{};
    if (reply == Reply::Failed) return receive_failure(conversation);
    if (reply != Reply::Piece) return protocol_violation();
    auto length = KELP_TRY(conversation.receive<std::uint64_t>());
    if (length > MAX_JPEG_SIZE) return protocol_violation();
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, RECEIVE_BUFFER)));
    while (length > 0) {
      const auto part_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      const auto part = std::span(buffer).first(part_size);
      KELP_TRY(conversation.receive(part));
      auto taken = sink(part);
      // The worker is left in the middle of its output.
      if (!taken) return JobEnd{.error = std::move(taken.error()), .worker_ready = false};
      length -= part.size();
    }
  }
}

// Rebuilds the JPEG of `jpeg_size` bytes from `jxl` in `worker`; fails when the
// conversation broke.
Result<JobEnd> rebuild_in(Worker& worker, Bytes jxl, std::uint64_t jpeg_size,
                          const std::function<Result<void>(Bytes)>& sink) {
  const std::uint64_t held = held_by(worker);
  KELP_TRY(worker.limit_memory(held + WORKER_BASE_MEMORY + 2 * jxl.size()));
  Conversation conversation(worker, job_deadline(0, jxl.size()));
  KELP_TRY(conversation.send_request({.request = xform::jpeg_protocol::Request::Rebuild,
                                      .threads = threads_for(jxl.size()),
                                      .expected_size = jpeg_size,
                                      .keep = kept_per_worker()},
                                     jxl));
  const Reply reply = KELP_TRY(conversation.receive_reply());
  if (reply == Reply::Failed) return receive_failure(conversation);
  if (reply != Reply::Size) return protocol_violation();
  const auto width = KELP_TRY(conversation.receive<std::uint32_t>());
  const auto height = KELP_TRY(conversation.receive<std::uint32_t>());
  auto estimate = rebuild_estimate(width, height, jpeg_size);
  if (!estimate) {
    KELP_TRY(conversation.send(std::array{static_cast<std::uint8_t>(xform::jpeg_protocol::Answer::Stop)}));
    return JobEnd{.error = std::move(estimate.error())};
  }
  const MemoryGate::Pass pass(image_memory(), *estimate);
  KELP_TRY(worker.limit_memory(held + WORKER_BASE_MEMORY + jxl.size() + 3 * jpeg_size +
                               ADDRESS_SPACE_PER_ESTIMATED_BYTE * *estimate));
  conversation.extend(job_deadline(std::uint64_t{width} * height, jxl.size() + jpeg_size));
  KELP_TRY(conversation.send(std::array{static_cast<std::uint8_t>(xform::jpeg_protocol::Answer::Go)}));
  return receive_pieces(conversation, sink);
}

}  // namespace

void set_jpeg_worker_program(const std::filesystem::path& program) {
  JpegWorkers& workers = jpeg_workers();
  const std::scoped_lock lock(workers.mutex);
  workers.pool = std::make_unique<WorkerPool>(platform::WorkerProgram{
      .program = program,
      .arguments = {std::string(JPEG_WORKER_ARGUMENT)},
      .max_memory = WORKER_MAX_MEMORY,
      .greeting = std::string(xform::jpeg_protocol::GREETING),
  });
}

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

std::optional<std::uint64_t> transcode_estimate(Bytes jpeg) {
  const std::uint64_t pixels = jpeg_frame_pixels(jpeg);
  if (pixels == 0 || !plausible_pixels(pixels, jpeg.size())) return std::nullopt;
  const std::uint64_t estimate = ENCODE_BYTES_PER_PIXEL * pixels;
  if (estimate > IMAGE_MEMORY_LIMIT) return std::nullopt;
  return estimate;
}

Result<std::uint64_t> rebuild_estimate(std::uint64_t width, std::uint64_t height, std::uint64_t jpeg_size) {
  const std::uint64_t pixels = width * height;  // each below 2^32
  if (pixels == 0) return decode_failure("damaged stream");
  if (pixels > MAX_PIXELS) return decode_failure("image too large");
  if (!plausible_pixels(pixels, jpeg_size)) {
    return decode_failure(std::to_string(width) + "x" + std::to_string(height) + " image too large for a JPEG of " +
                          std::to_string(jpeg_size) + " bytes");
  }
  return DECODE_BYTES_PER_PIXEL * pixels;
}

std::optional<ByteVector> encode_jpeg(Bytes jpeg, platform::WorkerChoice choice) {
  if (jpeg.size() < MIN_JPEG_SIZE || jpeg.size() > MAX_JPEG_SIZE) return std::nullopt;
  const auto estimate = transcode_estimate(jpeg);
  if (!estimate) return std::nullopt;
  const MemoryGate::Pass pass(image_memory(), *estimate);
  auto lease = lease_worker(choice);
  if (!lease) return std::nullopt;
  auto stream = transcode_in(**lease, jpeg, *estimate);
  if (!stream) return std::nullopt;
  lease->keep();
  return std::move(*stream);
}

Result<void> decode_jpeg(Bytes jxl, std::uint64_t jpeg_size, const std::function<Result<void>(Bytes)>& sink) {
  auto lease = KELP_TRY(lease_worker());
  auto ended = rebuild_in(*lease, jxl, jpeg_size, sink);
  if (!ended) return fail(WORKER_CRASHED);
  // libjxl 0.7 may damage its heap on a hostile stream before it reports the
  // stream damaged, so only a worker whose job succeeded is given another: a
  // failed member never costs the next one its worker.
  if (ended->worker_ready && !ended->error) lease.keep();
  if (ended->error) return fail(std::move(*ended->error));
  return {};
}

}  // namespace kelp::xform
