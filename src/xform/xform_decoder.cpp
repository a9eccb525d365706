#include "xform/xform_decoder.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <variant>

#include "xform/decode_memory.hpp"
#include "xform/deflate_container.hpp"
#include "xform/jpeg.hpp"

namespace kelp::xform {

struct XformDecoder::Impl {
  std::uint64_t size;
  Digest digest;
  Sink sink;
  Hasher hasher;
  std::uint64_t produced = 0;
  // A deflate-container stream is decoded as it arrives; libjxl needs the whole
  // JPEG XL stream, which is collected until `finish`.
  std::variant<ContainerParser, ByteVector> state;
  // The room of the collected JPEG XL stream, in the decoders' shared memory.
  std::unique_ptr<MemoryGate::Pass> collected_room;

  Result<void> emit(Bytes output) {
    if (output.size() > size - produced) return fail("transformed file decodes past its size");
    produced += output.size();
    hasher.update(output);
    return sink(output);
  }

  Result<void> collect(ByteVector& stream, Bytes bytes) {
    if (bytes.size() > MAX_JPEG_SIZE - stream.size()) return fail("jpeg stream too large");
    make_room(stream, stream.size() + bytes.size());
    append_bytes(stream, bytes);
    return {};
  }

  // Takes the collected stream's room from the decoders' shared memory before it
  // grows, doubling up to the largest stream; the old room is held with the new
  // while the bytes move.
  void make_room(ByteVector& stream, std::size_t needed) {
    if (needed <= stream.capacity()) return;
    const std::size_t room = std::min<std::size_t>(std::max(needed, 2 * stream.capacity()), MAX_JPEG_SIZE);
    if (!collected_room) {
      collected_room = std::make_unique<MemoryGate::Pass>(decode_memory(), room);
    } else {
      collected_room->resize(stream.capacity() + room);
    }
    stream.reserve(room);
    collected_room->resize(room);
  }

  Result<void> push(Bytes bytes) {
    if (auto* parser = std::get_if<ContainerParser>(&state)) {
      return parser->feed(bytes, [this](Bytes output) { return emit(output); });
    }
    return collect(std::get<ByteVector>(state), bytes);
  }

  Result<void> end_stream() {
    if (const auto* parser = std::get_if<ContainerParser>(&state)) return parser->finish();
    const ByteVector stream = std::move(std::get<ByteVector>(state));
    return decode_jpeg(stream, size, [this](Bytes output) { return emit(output); });
  }

  Result<void> finish() {
    KELP_TRY(end_stream());
    if (produced != size) return fail("transformed file: size mismatch");
    if (hasher.finalize() != digest) return fail("transformed file: digest mismatch");
    return {};
  }
};

namespace {

std::variant<ContainerParser, ByteVector> start_state(archive::XformKind kind) {
  if (kind == archive::XformKind::Deflate) return ContainerParser();
  return ByteVector();
}

// Runs a step of the decoding; an exception inside it (an allocation that fails,
// a throwing sink) ends the decoding as an error.
template <class Step>
Result<void> contained(const Step& step) {
  try {
    return step();
  } catch (...) {
    return fail("transform panicked: " + current_exception_error().message());
  }
}

}  // namespace

XformDecoder::XformDecoder(archive::XformKind kind, std::uint64_t size, const Digest& digest, Sink sink)
    : impl_(std::make_unique<Impl>(
          Impl{.size = size, .digest = digest, .sink = std::move(sink), .hasher = {}, .state = start_state(kind)})) {}
XformDecoder::~XformDecoder() = default;
XformDecoder::XformDecoder(XformDecoder&&) noexcept = default;
XformDecoder& XformDecoder::operator=(XformDecoder&&) noexcept = default;

Result<void> XformDecoder::push(Bytes bytes) {
  return contained([&] { return impl_->push(bytes); });
}

Result<void> XformDecoder::finish() {
  return contained([&] { return impl_->finish(); });
}

}  // namespace kelp::xform
