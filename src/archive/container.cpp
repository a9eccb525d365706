#include "archive/container.hpp"

#include <algorithm>
#include <limits>

#include "support/text.hpp"
#include "support/zstd.hpp"

namespace kelp::archive {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MIN_INDEX_LIMIT = std::uint64_t{256} << 20;
constexpr std::uint64_t INDEX_LIMIT_FACTOR = 256;
constexpr std::uint64_t FIRST_SATURATED_LENGTH = std::uint64_t{1} << 56;

// Output buffer sizing for index decompression. The frame header's content size is
// only a hint: a forged one must not make us allocate far beyond what the input
// could plausibly expand to, so the first buffer is also bounded by a generous
// ratio of the input length; past that the buffer doubles as output arrives.
constexpr std::size_t MIN_OUTPUT_BUFFER = std::size_t{64} << 10;
constexpr std::uint64_t PLAUSIBLE_RATIO = 128;

bool has_magic(Bytes bytes) { return std::ranges::equal(bytes, ARCHIVE_MAGIC); }

// Whether `rest` is whole skippable frames only (the metadata extension after the
// index frame), which decode to nothing: an output buffer that the frames before
// filled exactly need not grow for them.
bool only_skippable_frames(Bytes rest) {
  constexpr std::uint32_t SKIPPABLE_MAGIC_MASK = 0xFFFFFFF0;
  constexpr std::uint32_t SKIPPABLE_MAGIC = 0x184D2A50;
  while (!rest.empty()) {
    if (rest.size() < 8 || (load_le<std::uint32_t>(rest.data()) & SKIPPABLE_MAGIC_MASK) != SKIPPABLE_MAGIC) {
      return false;
    }
    const std::size_t length = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(length) || length > rest.size()) return false;
    rest = rest.subspan(length);
  }
  return true;
}

std::uint64_t first_buffer_size(Bytes frames, std::uint64_t capacity) {
  const std::uint64_t plausible =
      frames.size() > capacity / PLAUSIBLE_RATIO ? capacity : frames.size() * PLAUSIBLE_RATIO;
  std::uint64_t size = std::max<std::uint64_t>(MIN_OUTPUT_BUFFER, plausible);
  const unsigned long long content_size = ZSTD_getFrameContentSize(frames.data(), frames.size());
  if (content_size != ZSTD_CONTENTSIZE_UNKNOWN && content_size != ZSTD_CONTENTSIZE_ERROR) {
    size = std::min<std::uint64_t>(size, content_size);
  }
  return std::min(size, capacity);
}

std::uint64_t grown_buffer_size(std::uint64_t size, std::uint64_t capacity) {
  return std::min(std::max<std::uint64_t>(MIN_OUTPUT_BUFFER, size * 2), capacity);
}

std::unexpected<Error> corrupt_index(Error cause) { return fail(Error("corrupt index").caused_by(cause)); }

}  // namespace

Result<IndexLocation> locate_index(Bytes file) {
  if (file.size() < MIN_ARCHIVE_LEN || !has_magic(file.first(ARCHIVE_MAGIC.size())) ||
      !has_magic(file.last(ARCHIVE_MAGIC.size()))) {
    return fail("not a kelp archive");
  }
  const std::uint64_t footer_at = file.size() - FOOTER_LEN;
  const IndexLocation where{load_le<std::uint64_t>(file.data() + footer_at),
                            load_le<std::uint64_t>(file.data() + footer_at + 8)};
  std::uint64_t index_end = 0;
  if (__builtin_add_overflow(where.offset, where.length, &index_end) || index_end != footer_at) {
    return fail("corrupt footer");
  }
  return where;
}

std::uint64_t index_size_limit(std::uint64_t file_length) {
  if (file_length >= FIRST_SATURATED_LENGTH) return U64_MAX;
  return std::max(file_length * INDEX_LIMIT_FACTOR, MIN_INDEX_LIMIT);
}

Error index_too_large(std::uint64_t limit) {
  return Error("index larger than " + human_size(limit) + ": corrupt archive");
}

Result<ByteVector> read_index(Bytes file, IndexLocation where) {
  const Bytes frames = file.subspan(static_cast<std::size_t>(where.offset), static_cast<std::size_t>(where.length));
  return decompress_index(frames, index_size_limit(file.size()));
}

Result<ByteVector> decompress_index(Bytes frames, std::uint64_t limit) {
  const DecompressionContext context(ZSTD_createDCtx());
  if (!context) return fail("zstd: cannot create a decompression context");
  // One byte past the limit is enough to know that the index is too large.
  const std::uint64_t capacity = limit == U64_MAX ? limit : limit + 1;
  ByteVector out(static_cast<std::size_t>(first_buffer_size(frames, capacity)));
  std::size_t produced = 0;
  ZSTD_inBuffer input{frames.data(), frames.size(), 0};
  // Non-zero while a frame is open (or none has been started): the decoder returns
  // 0 exactly when a frame has been decoded and flushed completely.
  std::size_t frame_open = 1;
  for (;;) {
    if (produced == out.size()) {
      if (frame_open == 0 && only_skippable_frames(frames.subspan(input.pos))) break;
      if (out.size() == capacity) break;
      out.resize(static_cast<std::size_t>(grown_buffer_size(out.size(), capacity)));
    }
    ZSTD_outBuffer output{out.data(), out.size(), produced};
    frame_open = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(frame_open)) return corrupt_index(zstd_error(frame_open));
    produced = output.pos;
    const bool decoder_drained = output.pos < output.size || frame_open == 0;
    if (input.pos == input.size && decoder_drained) break;
  }
  if (produced > limit) return fail(index_too_large(limit));
  if (frame_open != 0) return corrupt_index(Error("incomplete frame"));
  out.resize(produced);
  return out;
}

Result<ByteVector> compress_index(Bytes encoded_index) {
  const CompressionContext context(ZSTD_createCCtx());
  if (!context) return fail("zstd context");
  KELP_TRY(zstd_check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, INDEX_ZSTD_LEVEL)));
  KELP_TRY(zstd_check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)));
  ByteVector frame(ZSTD_compressBound(encoded_index.size()));
  const std::size_t length = KELP_TRY(zstd_check(
      ZSTD_compress2(context.get(), frame.data(), frame.size(), encoded_index.data(), encoded_index.size())));
  frame.resize(length);
  return frame;
}

std::array<std::uint8_t, FOOTER_LEN> encode_footer(IndexLocation where) {
  std::array<std::uint8_t, FOOTER_LEN> footer{};
  store_le(footer.data(), where.offset);
  store_le(footer.data() + 8, where.length);
  std::ranges::copy(ARCHIVE_MAGIC, footer.begin() + 16);
  return footer;
}

}  // namespace kelp::archive
