#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "support/zstd.hpp"
#include "xform/container_scanners.hpp"

namespace kelp::xform::container {
namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Length, type and CRC around a chunk's data.
constexpr std::size_t CHUNK_FRAME = 12;
constexpr std::size_t CRC_LEN = 4;
constexpr std::size_t ZLIB_HEADER = 2;
constexpr std::size_t SHORTEST_ZLIB = 8;
constexpr std::uint8_t DEFLATE_METHOD = 8;
// The cost check weighs the stored form (plain data compressed the way packs
// compress it) against the deflate bytes as they are and against what a fast zstd
// pass gets out of them anyway.
constexpr int PLAIN_LEVEL = 6;
constexpr int DEFLATE_LEVEL = 1;

bool chunk_type_is(Bytes type, std::string_view name) { return std::equal(type.begin(), type.end(), name.begin()); }

// The data ranges of the IDAT chunks, read up to IEND or the first chunk that does
// not fit in the file; nothing when another chunk lies between two IDAT chunks.
std::optional<std::vector<FileRange>> idat_ranges(Bytes file) {
  std::vector<FileRange> idats;
  for (std::size_t at = SIGNATURE.size(); file.size() - at >= CHUNK_FRAME;) {
    const std::size_t length = load_be<std::uint32_t>(file.data() + at);
    if (length > file.size() - at - CHUNK_FRAME) break;
    const Bytes type = file.subspan(at + 4, 4);
    if (chunk_type_is(type, "IEND")) break;
    if (chunk_type_is(type, "IDAT")) {
      if (!idats.empty() && at != idats.back().end + CRC_LEN) return std::nullopt;
      idats.push_back({at + 8, at + 8 + length});
    }
    at += CHUNK_FRAME + length;
  }
  return idats;
}

ByteVector concatenated(Bytes file, const std::vector<FileRange>& ranges) {
  ByteVector bytes;
  for (const FileRange& range : ranges) append_bytes(bytes, file.subspan(range.start, range.end - range.start));
  return bytes;
}

// The parts of the IDAT data ranges that hold the bytes [first, first + length) of
// their concatenation.
std::vector<FileRange> ranges_holding(const std::vector<FileRange>& idats, std::uint64_t first, std::uint64_t length) {
  std::vector<FileRange> ranges;
  std::uint64_t offset = 0;
  for (const FileRange& idat : idats) {
    const std::uint64_t size = idat.end - idat.start;
    const std::uint64_t from = std::max(offset, first);
    const std::uint64_t to = std::min(offset + size, first + length);
    if (from < to) ranges.push_back({idat.start + (from - offset), idat.start + (to - offset)});
    offset += size;
  }
  return ranges;
}

std::optional<std::size_t> zstd_size(ZSTD_CCtx* context, Bytes bytes, int level) {
  ByteVector out(ZSTD_compressBound(bytes.size()));
  const Result<std::size_t> size =
      zstd_check(ZSTD_compressCCtx(context, out.data(), out.size(), bytes.data(), bytes.size(), level));
  if (!size) return std::nullopt;
  return *size;
}

// Whether the plain data (compressed) and the correction data together are
// smaller than the deflate bytes, both as they are and compressed.
bool pays_off(const std::vector<Piece>& pieces, Bytes deflate) {
  const CompressionContext context(ZSTD_createCCtx());
  if (!context) return false;
  std::uint64_t stored = 0;
  for (const Piece& piece : pieces) {
    const std::optional<std::size_t> plain = zstd_size(context.get(), piece.plain, PLAIN_LEVEL);
    if (!plain) return false;
    stored += *plain + piece.corrections.size();
  }
  const std::optional<std::size_t> deflate_compressed = zstd_size(context.get(), deflate, DEFLATE_LEVEL);
  return deflate_compressed && stored < deflate.size() && stored < *deflate_compressed;
}

}  // namespace

std::optional<ScannedStream> scan_png(Bytes file, TransformMemory& memory) {
  if (file.size() < SIGNATURE.size() || !std::equal(SIGNATURE.begin(), SIGNATURE.end(), file.begin())) {
    return std::nullopt;
  }
  const std::optional<std::vector<FileRange>> idats = idat_ranges(file);
  if (!idats) return std::nullopt;
  const ByteVector zlib = concatenated(file, *idats);
  if (zlib.size() < SHORTEST_ZLIB || (zlib[0] & 0x0F) != DEFLATE_METHOD) return std::nullopt;
  std::optional<std::vector<Piece>> pieces = analyse_stream(Bytes(zlib).subspan(ZLIB_HEADER), memory);
  if (!pieces || !within_stream_limits(*pieces)) return std::nullopt;
  const std::uint64_t length = deflate_length(*pieces);
  if (!pays_off(*pieces, Bytes(zlib).subspan(ZLIB_HEADER, length))) return std::nullopt;
  return ScannedStream{ranges_holding(*idats, ZLIB_HEADER, length), std::move(*pieces), {}};
}

}  // namespace kelp::xform::container
