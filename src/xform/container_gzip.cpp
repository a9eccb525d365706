#include <algorithm>
#include <cstdint>
#include <limits>

#include "xform/container_scanners.hpp"

namespace kelp::xform::container {
namespace {

constexpr std::size_t SHORTEST_GZIP = 18;
constexpr std::size_t HEADER_LEN = 10;
constexpr std::uint8_t FHCRC = 2;
constexpr std::uint8_t FEXTRA = 4;
constexpr std::uint8_t FNAME = 8;
constexpr std::uint8_t FCOMMENT = 16;
// CRC-32 and ISIZE after each member's deflate stream.
constexpr std::size_t TRAILER_LEN = 8;
// A trailer and the shortest member that could follow it.
constexpr std::size_t ROOM_FOR_NEXT_MEMBER = TRAILER_LEN + SHORTEST_GZIP;

constexpr std::size_t TAR_BLOCK = 512;
constexpr std::size_t TAR_SIZE_AT = 124;
constexpr std::size_t TAR_SIZE_LEN = 12;
constexpr std::size_t TAR_CHECKSUM_AT = 148;
constexpr std::size_t TAR_CHECKSUM_LEN = 8;

// Where the deflate stream of the gzip member at `at` begins; nothing when there is
// no member header there or nothing follows it.
std::optional<std::size_t> member_deflate_start(Bytes file, std::size_t at) {
  if (file.size() - at < HEADER_LEN || file[at] != 0x1F || file[at + 1] != 0x8B || file[at + 2] != 8) {
    return std::nullopt;
  }
  const std::uint8_t flags = file[at + 3];
  std::size_t start = at + HEADER_LEN;
  if ((flags & FEXTRA) != 0) {
    if (file.size() - start < 2) return std::nullopt;
    start += 2 + std::size_t{load_le<std::uint16_t>(file.data() + start)};
  }
  for (const std::uint8_t text_field : {FNAME, FCOMMENT}) {
    if ((flags & text_field) == 0) continue;
    if (start >= file.size()) return std::nullopt;
    const auto terminator = std::find(file.begin() + static_cast<std::ptrdiff_t>(start), file.end(), 0);
    if (terminator == file.end()) return std::nullopt;
    start = static_cast<std::size_t>(terminator - file.begin()) + 1;
  }
  if ((flags & FHCRC) != 0) start += 2;
  if (start >= file.size()) return std::nullopt;
  return start;
}

// A tar number field: octal digits, optionally after "+", surrounded by NULs and
// spaces; an empty field is 0. Nothing when anything else is in it or the value
// does not fit in 64 bits.
std::optional<std::uint64_t> read_octal(Bytes field) {
  std::uint64_t value = 0;
  bool leading = true;
  for (const std::uint8_t byte : field) {
    if (byte == 0 || byte == ' ') continue;
    const bool sign = leading && byte == '+';
    leading = false;
    if (sign) continue;
    if (byte < '0' || byte > '7' || value > std::numeric_limits<std::uint64_t>::max() >> 3) return std::nullopt;
    value = value << 3 | static_cast<std::uint64_t>(byte - '0');
  }
  return value;
}

bool checksum_matches(Bytes header) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    const bool in_field = i >= TAR_CHECKSUM_AT && i < TAR_CHECKSUM_AT + TAR_CHECKSUM_LEN;
    sum += in_field ? std::uint64_t{' '} : header[i];
  }
  return read_octal(header.subspan(TAR_CHECKSUM_AT, TAR_CHECKSUM_LEN)) == sum;
}

// The data of the tar members in a stream's plain data, as aligned segments, read
// from its headers up to the first that is missing, damaged, the end of the
// archive, or spread over two pieces.
std::vector<PlainSegment> tar_segments(const std::vector<Piece>& pieces) {
  std::vector<PlainSegment> segments;
  const std::uint64_t total = plain_length(pieces);
  if (pieces.empty() || pieces.front().plain.size() < TAR_BLOCK || total < TAR_BLOCK) return segments;
  std::size_t piece = 0;
  std::uint64_t piece_start = 0;
  for (std::uint64_t header_at = 0; total - header_at >= TAR_BLOCK;) {
    while (piece < pieces.size() && piece_start + pieces[piece].plain.size() <= header_at) {
      piece_start += pieces[piece].plain.size();
      ++piece;
    }
    if (piece == pieces.size() || piece_start + pieces[piece].plain.size() - header_at < TAR_BLOCK) break;
    const Bytes header = Bytes(pieces[piece].plain).subspan(header_at - piece_start, TAR_BLOCK);
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t byte) { return byte == 0; })) break;
    if (!checksum_matches(header)) break;
    const std::optional<std::uint64_t> size = read_octal(header.subspan(TAR_SIZE_AT, TAR_SIZE_LEN));
    const std::uint64_t data_at = header_at + TAR_BLOCK;
    if (!size || *size > total - data_at) break;
    if (*size != 0) segments.push_back({data_at, data_at + *size, true});
    header_at = data_at + (*size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    if (header_at > total) break;
  }
  return segments;
}

}  // namespace

std::vector<ScannedStream> scan_gzip(Bytes file, TransformMemory& memory) {
  std::vector<ScannedStream> streams;
  if (file.size() < SHORTEST_GZIP) return streams;
  for (std::size_t at = 0;;) {
    const std::optional<std::size_t> start = member_deflate_start(file, at);
    if (!start) break;
    std::optional<std::vector<Piece>> pieces = analyse_stream(file.subspan(*start), memory);
    if (!pieces) break;
    const std::size_t end = *start + deflate_length(*pieces);
    if (within_stream_limits(*pieces)) {
      std::vector<PlainSegment> segments = tar_segments(*pieces);
      streams.push_back({{{*start, end}}, std::move(*pieces), std::move(segments)});
    }
    if (file.size() - end < ROOM_FOR_NEXT_MEMBER) break;
    at = end + TRAILER_LEN;
  }
  return streams;
}

}  // namespace kelp::xform::container
