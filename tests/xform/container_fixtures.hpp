// Fixtures of the deflate-container tests: decoding a container stream fed in
// pieces, a reader of its part records, and small zip, gzip and PNG files built
// byte by byte where a real tool cannot make the fault a test needs.
#pragma once

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quillon/zlib_deflate.hpp"
#include "support/bytes.hpp"
#include "xform/deflate_container.hpp"

namespace kelp::testing {

using quillon::testing::sample_text;

// `stream` fed to a parser in pieces of 1 to `largest_piece` bytes (random sizes
// from `seed`), then finished: the original file, or the first error.
inline Result<ByteVector> decode_container(Bytes stream, std::size_t largest_piece = SIZE_MAX, std::uint64_t seed = 1) {
  xform::ContainerParser parser;
  ByteVector out;
  const xform::ContainerParser::Emit collect = [&](Bytes bytes) -> Result<void> {
    append_bytes(out, bytes);
    return {};
  };
  std::mt19937_64 random(seed);
  while (!stream.empty()) {
    const std::size_t largest = std::min(largest_piece, stream.size());
    const std::size_t n = largest == stream.size() && largest_piece == SIZE_MAX ? largest : 1 + random() % largest;
    KELP_TRY(parser.feed(stream.first(n), collect));
    stream = stream.subspan(n);
  }
  KELP_TRY(parser.finish());
  return out;
}

// Expects `output` to be a container stream of `file` that decodes back to it,
// whole and in small pieces, with its segments sorted inside the stream.
inline void expect_round_trip(Bytes file, const xform::ContainerOutput& output) {
  for (const std::size_t piece : {SIZE_MAX, std::size_t{4093}}) {
    const Result<ByteVector> decoded = decode_container(output.stream, piece);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_TRUE(std::equal(decoded->begin(), decoded->end(), file.begin(), file.end())) << "pieces of " << piece;
  }
  std::uint64_t previous_end = 0;
  for (const xform::StreamSegment& segment : output.segments) {
    EXPECT_LE(previous_end, segment.start);
    EXPECT_LT(segment.start, segment.end);
    EXPECT_LE(segment.end, output.stream.size());
    previous_end = segment.end;
  }
}

// A deflate part record of a container stream.
struct PartRecord {
  std::uint8_t flags = 0;
  std::uint32_t deflate = 0;
  std::uint32_t plain = 0;
  std::uint32_t corrections = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> insertions;  // offset, length
  std::size_t at = 0;                                               // offset of the type byte
};

struct ContainerRecords {
  std::vector<std::uint32_t> raw_lengths;
  std::vector<PartRecord> parts;
};

// The records of a well-formed container stream, in order.
inline ContainerRecords read_records(Bytes stream) {
  ContainerRecords records;
  for (std::size_t at = 4; at < stream.size() && stream[at] != 0;) {
    if (stream[at] == 1) {
      records.raw_lengths.push_back(load_le<std::uint32_t>(stream.data() + at + 1));
      at += 5 + records.raw_lengths.back();
      continue;
    }
    PartRecord part{stream[at + 1],
                    load_le<std::uint32_t>(stream.data() + at + 2),
                    load_le<std::uint32_t>(stream.data() + at + 6),
                    load_le<std::uint32_t>(stream.data() + at + 10),
                    {},
                    at};
    std::uint64_t inserted = 0;
    for (std::uint32_t i = 0; i < load_le<std::uint32_t>(stream.data() + at + 14); ++i) {
      const std::uint8_t* entry = stream.data() + at + 18 + 8 * i;
      part.insertions.emplace_back(load_le<std::uint32_t>(entry), load_le<std::uint32_t>(entry + 4));
      inserted += part.insertions.back().second;
    }
    at += 18 + 8 * part.insertions.size() + part.corrections + inserted + part.plain;
    records.parts.push_back(std::move(part));
  }
  return records;
}

inline std::vector<PartRecord> part_records(Bytes stream) { return read_records(stream).parts; }

inline ByteVector to_buffer(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline std::uint32_t crc_of(Bytes bytes) {
  return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// A gzip member, without a name, whose deflate stream `deflate` inflates to `content`.
inline ByteVector gzip_member_of(Bytes content, Bytes deflate) {
  ByteVector member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  append_bytes(member, deflate);
  append_le(member, crc_of(content));
  append_le(member, static_cast<std::uint32_t>(content.size()));
  return member;
}

// A gzip member of `content` as zlib writes one at `level`, without a name.
inline ByteVector gzip_member(Bytes content, int level = 6) {
  return gzip_member_of(content, to_buffer(quillon::testing::zlib_deflate(content, {.level = level})));
}

// A deflate stream of `content` in stored blocks of one byte each: six bytes of
// deflate for every byte of content, which every inflater reads and no compressor
// writes.
inline ByteVector stored_block_per_byte(Bytes content) {
  ByteVector deflate;
  for (std::size_t i = 0; i < content.size(); ++i) {
    deflate.push_back(i + 1 == content.size() ? 1 : 0);  // the final flag, the stored type, padding
    append_le<std::uint16_t>(deflate, 1);
    append_le<std::uint16_t>(deflate, 0xFFFE);
    deflate.push_back(content[i]);
  }
  return deflate;
}

struct ZipMember {
  std::string name;
  ByteVector content;
  bool deflated = true;
  // The member's deflate stream, when it is not zlib's of `content`.
  std::optional<ByteVector> deflate = {};
};

// A zip file of `members` (level 6 deflate, or stored), its central directory
// listing the members whose indexes `directory` names, in that order (every member
// once when empty). `local_flags` goes into every local header.
inline ByteVector make_zip(const std::vector<ZipMember>& members, std::vector<std::size_t> directory = {},
                           std::uint16_t local_flags = 0) {
  ByteVector zip;
  ByteVector central;
  std::vector<std::uint32_t> offsets;
  std::vector<ByteVector> data;
  for (const ZipMember& member : members) {
    if (!member.deflated) {
      data.push_back(member.content);
    } else {
      data.push_back(member.deflate ? *member.deflate : to_buffer(quillon::testing::zlib_deflate(member.content)));
    }
    offsets.push_back(static_cast<std::uint32_t>(zip.size()));
    const auto put_common = [&](ByteVector& out, std::uint16_t flags) {
      append_le<std::uint16_t>(out, 20);
      append_le<std::uint16_t>(out, flags);
      append_le<std::uint16_t>(out, member.deflated ? 8 : 0);
      append_le<std::uint32_t>(out, 0);  // time and date
      append_le(out, crc_of(member.content));
      append_le(out, static_cast<std::uint32_t>(data.back().size()));
      append_le(out, static_cast<std::uint32_t>(member.content.size()));
      append_le(out, static_cast<std::uint16_t>(member.name.size()));
      append_le<std::uint16_t>(out, 0);  // extra field
    };
    append_le<std::uint32_t>(zip, 0x04034B50);
    put_common(zip, local_flags);
    append_bytes(zip, as_bytes(member.name));
    append_bytes(zip, data.back());
  }
  if (directory.empty()) {
    for (std::size_t i = 0; i < members.size(); ++i) directory.push_back(i);
  }
  const auto directory_at = static_cast<std::uint32_t>(zip.size());
  for (const std::size_t i : directory) {
    const ZipMember& member = members[i];
    append_le<std::uint32_t>(zip, 0x02014B50);
    append_le<std::uint16_t>(zip, 20);  // made by
    append_le<std::uint16_t>(zip, 20);
    append_le<std::uint16_t>(zip, 0);
    append_le<std::uint16_t>(zip, member.deflated ? 8 : 0);
    append_le<std::uint32_t>(zip, 0);
    append_le(zip, crc_of(member.content));
    append_le(zip, static_cast<std::uint32_t>(data[i].size()));
    append_le(zip, static_cast<std::uint32_t>(member.content.size()));
    append_le(zip, static_cast<std::uint16_t>(member.name.size()));
    for (int field = 0; field < 4; ++field) append_le<std::uint16_t>(zip, 0);  // extra, comment, disk, attributes
    append_le<std::uint32_t>(zip, 0);                                          // external attributes
    append_le(zip, offsets[i]);
    append_bytes(zip, as_bytes(member.name));
  }
  const auto directory_len = static_cast<std::uint32_t>(zip.size() - directory_at);
  append_le<std::uint32_t>(zip, 0x06054B50);
  append_le<std::uint32_t>(zip, 0);  // disk numbers
  append_le(zip, static_cast<std::uint16_t>(directory.size()));
  append_le(zip, static_cast<std::uint16_t>(directory.size()));
  append_le(zip, directory_len);
  append_le(zip, directory_at);
  append_le<std::uint16_t>(zip, 0);
  return zip;
}

// A PNG chunk with its length and CRC.
inline ByteVector png_chunk(std::string_view type, Bytes data) {
  ByteVector chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  append_bytes(chunk, as_bytes(type));
  append_bytes(chunk, data);
  const std::uint32_t crc = crc_of(Bytes(chunk).subspan(4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
  return chunk;
}

// A grey PNG image of 256 × 256 pixels of text bytes, its zlib stream (zlib's
// default strategy) cut into IDAT chunks at the offsets `cuts`, with `between`
// (whole chunks) after the first IDAT chunk.
inline ByteVector make_png(const std::vector<std::size_t>& cuts, Bytes between = {}) {
  constexpr std::uint32_t SIDE = 256;
  // The second half repeats the first from further back than deflate's window
  // reaches, as images repeat their own regions: zstd finds what deflate misses.
  std::vector<std::uint8_t> pixels = sample_text(SIDE * SIDE / 2, 5);
  pixels.insert(pixels.end(), pixels.begin(), pixels.end());
  ByteVector rows;
  for (std::uint32_t y = 0; y < SIDE; ++y) {
    rows.push_back(0);
    append_bytes(rows, Bytes(pixels).subspan(y * SIDE, SIDE));
  }
  ByteVector zlib = {0x78, 0x9C};
  append_bytes(zlib, quillon::testing::zlib_deflate(rows));
  const auto adler = static_cast<std::uint32_t>(adler32(1, rows.data(), static_cast<uInt>(rows.size())));
  for (int shift = 24; shift >= 0; shift -= 8) zlib.push_back(static_cast<std::uint8_t>(adler >> shift));

  ByteVector png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const std::uint8_t header[13] = {0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0};  // 256 × 256, 8-bit grey
  append_bytes(png, png_chunk("IHDR", header));
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : zlib.size();
    append_bytes(png, png_chunk("IDAT", Bytes(zlib).subspan(from, to - from)));
    if (i == 0) append_bytes(png, between);
    from = to;
  }
  append_bytes(png, png_chunk("IEND", {}));
  return png;
}

}  // namespace kelp::testing
