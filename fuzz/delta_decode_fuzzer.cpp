// Fuzz target: the delta decoder, which undoes a delta chunk's zstd frame with a
// dictionary of earlier chunks into exactly the length the index records.
//
// Input layout (integers little-endian):
//   u32  plain length, taken modulo 1 MiB + 1
//   u32  dictionary length, cut to the bytes that follow
//   the dictionary, then the rest of the input as the frame.
// One decompression context serves every run, as a decoding thread's does, so a
// session left on it by a failed frame is part of what is tested. A delta that
// decodes must also survive a round trip: when `try_delta` accepts its plain bytes
// against the same dictionary, decoding that frame must give them back.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "delta/delta_codec.hpp"
#include "fuzzing.hpp"
#include "support/zstd.hpp"

namespace {

// Plain lengths beyond this decode no differently; they only cost time.
constexpr std::uint32_t MAX_PLAIN_LEN = std::uint32_t{1} << 20;
constexpr std::size_t HEADER_LEN = 8;
constexpr std::uint32_t CHUNK_NUMBER = 7;

struct DeltaInput {
  std::uint32_t plain_len = 0;
  kelp::Bytes dictionary;
  kelp::Bytes frame;
};

DeltaInput split(kelp::Bytes input) {
  DeltaInput parts;
  parts.plain_len = kelp::load_le<std::uint32_t>(input.data()) % (MAX_PLAIN_LEN + 1);
  const kelp::Bytes rest = input.subspan(HEADER_LEN);
  const std::size_t dictionary_len = std::min<std::size_t>(kelp::load_le<std::uint32_t>(input.data() + 4), rest.size());
  parts.dictionary = rest.first(dictionary_len);
  parts.frame = rest.subspan(dictionary_len);
  return parts;
}

ZSTD_DCtx* decoding_context() {
  static const kelp::DecompressionContext context(ZSTD_createDCtx());
  if (!context) kelp::fuzz::harness_failure("cannot create a zstd decompression context");
  return context.get();
}

void expect_round_trip(kelp::Bytes dictionary, const kelp::ByteVector& plain) {
  const auto frame = kelp::delta::try_delta(dictionary, plain, {});
  if (!frame) return;
  const auto size = static_cast<std::uint32_t>(plain.size());
  const kelp::Result<kelp::ByteVector> again =
      kelp::delta::decode_delta(decoding_context(), dictionary, *frame, size, CHUNK_NUMBER);
  if (!again || *again != plain) kelp::fuzz::harness_failure("a frame made by try_delta does not decode to its chunk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HEADER_LEN) return 0;
  const DeltaInput input = split({data, size});
  const kelp::Result<kelp::ByteVector> plain =
      kelp::delta::decode_delta(decoding_context(), input.dictionary, input.frame, input.plain_len, CHUNK_NUMBER);
  if (plain) expect_round_trip(input.dictionary, *plain);
  return 0;
}
