// Test-only readers that find the deflate streams inside the files real
// compressors write: the member of a gzip file (RFC 1952), the deflated members of
// a zip file (jar and wheel files are zips), and the zlib stream a PNG image spreads
// over its IDAT chunks. They are fixtures for the corpus, just strict enough for
// well-formed files; anything unexpected gives nothing back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelp::quillon::corpus {

inline std::uint32_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8;
}

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

inline std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         std::uint32_t{bytes[at + 3]};
}

// Where the deflate stream of the gzip member at the start of `file` begins.
inline std::optional<std::size_t> gzip_deflate_start(std::span<const std::uint8_t> file) {
  constexpr std::uint8_t FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16;
  constexpr std::size_t FIXED_HEADER = 10;
  if (file.size() < FIXED_HEADER || file[0] != 0x1F || file[1] != 0x8B || file[2] != 8) return std::nullopt;
  const std::uint8_t flags = file[3];
  std::size_t at = FIXED_HEADER;
  if ((flags & FEXTRA) != 0) {
    if (at + 2 > file.size()) return std::nullopt;
    at += 2 + le16(file, at);
  }
  for (const std::uint8_t text_field : {FNAME, FCOMMENT}) {
    if ((flags & text_field) == 0) continue;
    while (at < file.size() && file[at] != 0) ++at;
    ++at;
  }
  if ((flags & FHCRC) != 0) at += 2;
  if (at >= file.size()) return std::nullopt;
  return at;
}

// A deflated member of a zip file: its name and where its compressed bytes lie.
struct ZipMember {
  std::string name;
  std::size_t start = 0;
  std::size_t size = 0;
};

// The members stored with method 8 (deflate) and a non-zero compressed size, as
// the central directory lists them; nothing when there is no readable directory.
inline std::vector<ZipMember> zip_deflated_members(std::span<const std::uint8_t> file) {
  constexpr std::uint32_t END_SIGNATURE = 0x06054B50, ENTRY_SIGNATURE = 0x02014B50, LOCAL_SIGNATURE = 0x04034B50;
  constexpr std::size_t END_LEN = 22, ENTRY_LEN = 46, LOCAL_LEN = 30, LONGEST_COMMENT = 65535;
  constexpr std::uint32_t DEFLATED = 8;
  std::vector<ZipMember> members;
  if (file.size() < END_LEN) return members;
  std::optional<std::size_t> end;
  const std::size_t lowest = file.size() - END_LEN > LONGEST_COMMENT ? file.size() - END_LEN - LONGEST_COMMENT : 0;
  for (std::size_t at = file.size() - END_LEN + 1; at-- > lowest && !end;) {
    if (le32(file, at) == END_SIGNATURE) end = at;
  }
  if (!end) return members;
  const std::uint32_t count = le16(file, *end + 10);
  std::size_t entry = le32(file, *end + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (entry + ENTRY_LEN > file.size() || le32(file, entry) != ENTRY_SIGNATURE) return {};
    const std::uint32_t method = le16(file, entry + 10);
    const std::size_t size = le32(file, entry + 20);
    const std::size_t name_len = le16(file, entry + 28);
    const std::size_t local = le32(file, entry + 42);
    const std::size_t next = entry + ENTRY_LEN + name_len + le16(file, entry + 30) + le16(file, entry + 32);
    if (next > file.size()) return {};
    std::string name(reinterpret_cast<const char*>(file.data() + entry + ENTRY_LEN), name_len);
    entry = next;
    if (method != DEFLATED || size == 0 || local + LOCAL_LEN > file.size() || le32(file, local) != LOCAL_SIGNATURE) {
      continue;
    }
    const std::size_t start = local + LOCAL_LEN + le16(file, local + 26) + le16(file, local + 28);
    if (start + size > file.size()) continue;
    members.push_back({std::move(name), start, size});
  }
  return members;
}

// The deflate stream of a PNG image: its IDAT chunks' data concatenated, without
// the two-byte zlib header (the Adler-32 trailer stays behind the stream).
inline std::optional<std::vector<std::uint8_t>> png_deflate_stream(std::span<const std::uint8_t> file) {
  static constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  constexpr std::size_t CHUNK_FRAME = 12, ZLIB_HEADER = 2;
  if (file.size() < sizeof SIGNATURE || !std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), file.begin())) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> zlib_stream;
  for (std::size_t at = sizeof SIGNATURE; at + CHUNK_FRAME <= file.size();) {
    const std::size_t length = be32(file, at);
    if (length > file.size() - at - CHUNK_FRAME) break;
    const auto type = file.subspan(at + 4, 4);
    const auto data = file.subspan(at + 8, length);
    if (std::equal(type.begin(), type.end(), "IEND")) break;
    if (std::equal(type.begin(), type.end(), "IDAT")) zlib_stream.insert(zlib_stream.end(), data.begin(), data.end());
    at += CHUNK_FRAME + length;
  }
  if (zlib_stream.size() <= ZLIB_HEADER || (zlib_stream[0] & 0x0F) != 8) return std::nullopt;
  zlib_stream.erase(zlib_stream.begin(), zlib_stream.begin() + ZLIB_HEADER);
  return zlib_stream;
}

}  // namespace kelp::quillon::corpus
