// Helpers for the pack codec tests: byte patterns, zstd frames made the ways an
// archive may hold them, and an `Archive` built in memory around stored packs.
#pragma once

#include <zstd_errors.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "support/bytes.hpp"
#include "support/file.hpp"
#include "support/zstd.hpp"
#include "testing/testing.hpp"

namespace kelp::testing {

// Text-like bytes that compress well: words drawn from a small vocabulary.
inline ByteVector text_like(std::size_t n, std::uint64_t seed) {
  static constexpr std::array<std::string_view, 12> WORDS = {"pack ",    "chunk ",  "delta ",  "zstd ",
                                                             "kelp ",    "filter ", "frame ",  "index ",
                                                             "archive ", "window ", "prefix ", "offset\n"};
  std::mt19937_64 generator(seed);
  ByteVector out;
  out.reserve(n + 16);
  while (out.size() < n) append_bytes(out, as_bytes(WORDS[generator() % WORDS.size()]));
  out.resize(n);
  return out;
}

// Bytes that look like x86 code to the BCJ filter: random bytes with a near CALL or
// JMP, whose operand ends in a sign byte, every few bytes.
inline ByteVector code_like(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  ByteVector out = random_bytes(n, seed);
  for (std::size_t i = 0; i + 5 <= n; i += 5 + generator() % 8) {
    out[i] = generator() % 2 ? 0xE8 : 0xE9;
    out[i + 4] = generator() % 2 ? 0x00 : 0xFF;
  }
  return out;
}

// zstd's text for one of its error codes, as `zstd_error` reports it.
inline std::string zstd_text(ZSTD_ErrorCode code) { return ZSTD_getErrorString(code); }

inline ByteVector compress_with(ZSTD_CCtx* ctx, Bytes content) {
  ByteVector frame(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(ctx, frame.data(), frame.size(), content.data(), content.size());
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

struct FrameOptions {
  std::optional<Bytes> prefix;  // compress against this raw-content prefix
  bool content_size = true;     // write the content size into the header
};

// One zstd frame of `content` at level 3.
inline ByteVector frame_of(Bytes content, FrameOptions options = {}) {
  const CompressionContext ctx(ZSTD_createCCtx());
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0);
  if (options.prefix) ZSTD_CCtx_refPrefix(ctx.get(), options.prefix->data(), options.prefix->size());
  return compress_with(ctx.get(), content);
}

inline ByteVector decompressed(Bytes frame, std::size_t capacity) {
  ByteVector out(capacity);
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// `parts` back to back: the content of a pack of these chunks.
inline ByteVector concat(const std::vector<ByteVector>& parts) {
  ByteVector out;
  for (const ByteVector& part : parts) append_bytes(out, part);
  return out;
}

// The lengths of `parts`: the chunk sizes of a pack of them.
inline std::vector<std::uint32_t> sizes(const std::vector<ByteVector>& parts) {
  std::vector<std::uint32_t> out;
  for (const ByteVector& part : parts) out.push_back(static_cast<std::uint32_t>(part.size()));
  return out;
}

// One pack as it lies in the archive file, with what the index says about it.
struct StoredPack {
  ByteVector stored;
  std::uint32_t raw_len = 0;
  bool raw = false;
  std::vector<std::uint32_t> chunk_sizes;  // stored lengths of its chunks, in order
  std::uint32_t reference = archive::NONE;
};

// A pack stored raw: its content is its stored bytes.
inline StoredPack raw_pack(ByteVector content, std::vector<std::uint32_t> chunk_sizes = {}) {
  const auto len = static_cast<std::uint32_t>(content.size());
  return {std::move(content), len, true, std::move(chunk_sizes)};
}

// The archive `open_archive` would give for these packs and filter list: the
// packs written behind the magic to a file in `dir`, mapped, and the chunk,
// reference and filter tables derived.
inline archive::Archive archive_of(const TempDir& dir, const std::vector<StoredPack>& packs,
                                   std::vector<archive::FilterEntry> filters = {}) {
  archive::Archive archive;
  ByteVector file(archive::ARCHIVE_MAGIC.begin(), archive::ARCHIVE_MAGIC.end());
  for (std::uint32_t p = 0; p < packs.size(); ++p) {
    const StoredPack& pack = packs[p];
    archive.index.packs.push_back(
        {file.size(), static_cast<std::uint32_t>(pack.stored.size()), pack.raw_len, pack.raw});
    archive.index.pack_chunk_counts.push_back(static_cast<std::uint32_t>(pack.chunk_sizes.size()));
    archive.pack_first_chunk.push_back(static_cast<std::uint32_t>(archive.chunks.size()));
    std::uint32_t offset = 0;
    for (const std::uint32_t size : pack.chunk_sizes) {
      archive.index.chunk_sizes.push_back(size);
      archive.chunks.push_back({p, offset, size, size});
      offset += size;
    }
    archive.references.push_back(pack.reference);
    if (pack.reference != archive::NONE) archive.index.pack_refs.push_back({p, pack.reference});
    append_bytes(file, pack.stored);
  }
  archive.pack_first_chunk.push_back(static_cast<std::uint32_t>(archive.chunks.size()));
  archive.filters = std::move(filters);

  const auto path = dir / "packs.kelp";
  write_file(path, file);
  auto fd = open_read_only(path);
  if (!fd) throw std::runtime_error(fd.error().message());
  auto mapped = MappedFile::map(fd->get(), file.size(), Access::Random);
  if (!mapped) throw std::runtime_error(mapped.error().message());
  archive.file = std::move(*mapped);
  return archive;
}

}  // namespace kelp::testing
