// Fuzz target: restoring a JPEG from its stored JPEG XL stream, through the
// decoder that extraction uses (`XformDecoder`, kind Jpeg), which hands the stream
// to a JPEG worker: the kelp binary of this build, as kelp itself runs libjxl.
//
// An input that begins like a JPEG (FF D8 FF) is transcoded first and its stream
// decoded for the input's size and digest; any other input is taken as a stored
// stream and decoded for a 4 MiB original. Either must end in an error or an
// output, never a crash of this process. libjxl itself crashes on some streams
// (the seeds hold one); that costs a worker, is reported as "jpeg decoder
// crashed", and is no finding here: what is fuzzed is kelp's side, the sizing of
// the image before decoding, the conversation with the worker and the checks of
// what it sends. libjxl transcodes some damaged JPEGs into streams that do not
// restore them; create's round-trip check declines those files, so a failed
// restore is not a finding either. The mutator turns a JPEG input into its
// stream now and then, so a corpus seeded with small JPEG files soon holds real
// streams to mutate.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzzing.hpp"
#include "support/blake3.hpp"
#include "xform/jpeg.hpp"
#include "xform/xform_decoder.hpp"

namespace {

constexpr std::uint64_t ORIGINAL_SIZE = 4 << 20;

bool is_jpeg(kelp::Bytes input) { return input.size() >= 3 && input[0] == 0xFF && input[1] == 0xD8 && input[2] == 0xFF; }

kelp::Result<void> restore(kelp::Bytes stream, std::uint64_t size, const kelp::Digest& digest) {
  kelp::xform::XformDecoder decoder(kelp::archive::XformKind::Jpeg, size, digest,
                                    [](kelp::Bytes) -> kelp::Result<void> { return {}; });
  KELP_TRY(decoder.push(stream));
  return decoder.finish();
}

void transcode_and_restore(kelp::Bytes jpeg) {
  const auto stream = kelp::xform::encode_jpeg(jpeg);
  if (stream) (void)restore(*stream, jpeg.size(), kelp::blake3(jpeg));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  kelp::xform::set_jpeg_worker_program(KELP_BINARY);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelp::Bytes input(data, size);
  if (is_jpeg(input)) {
    transcode_and_restore(input);
  } else {
    (void)restore(input, ORIGINAL_SIZE, kelp::Digest{});
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  if (seed % 4 == 0 && is_jpeg({data, size})) {
    const auto stream = kelp::xform::encode_jpeg({data, size});
    if (stream && stream->size() <= max_size) {
      std::ranges::copy(*stream, data);
      return stream->size();
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
