// The archive container: the frame around the pack area and the index.
//
//   offset 0            "RAZEZEZ2"
//   offset 8            the packs' stored bytes, back to back in pack order
//   index offset        the index: one zstd frame of the encoded DiskIndex
//   file length - 24    footer: index offset (u64), index length (u64), "RAZEZEZ2"
//
// The footer lets a reader find the index from the end of the file without
// touching the pack area.
#pragma once

#include <array>
#include <cstdint>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::archive {

inline constexpr std::array<std::uint8_t, 8> ARCHIVE_MAGIC = {'R', 'A', 'Z', 'E', 'Z', 'E', 'Z', '2'};
inline constexpr std::uint64_t FOOTER_LEN = 24;
inline constexpr std::uint64_t MIN_ARCHIVE_LEN = 32;
inline constexpr int INDEX_ZSTD_LEVEL = 9;

struct IndexLocation {
  std::uint64_t offset = 0;  // file offset of the index frame
  std::uint64_t length = 0;  // compressed length of the index frame
  bool operator==(const IndexLocation&) const = default;
};

// Checks the magic at both ends and the footer of a whole archive file. Fails with
// "not a kelp archive" or "corrupt footer".
[[nodiscard]] Result<IndexLocation> locate_index(Bytes file);

// Largest decompressed index accepted for an archive of `file_length` bytes: 256
// times the length, at least 256 MiB, saturated at the largest u64.
[[nodiscard]] std::uint64_t index_size_limit(std::uint64_t file_length);

// The error of an index that would take more than `limit` bytes: "index larger
// than {}: corrupt archive" with `human_size(limit)`.
[[nodiscard]] Error index_too_large(std::uint64_t limit);

// Decompresses the index frame(s) at `where` (as returned by `locate_index`)
// within `limit = index_size_limit(file.size())`; see `decompress_index`.
[[nodiscard]] Result<ByteVector> read_index(Bytes file, IndexLocation where);

// Decompresses `frames` (one or more zstd frames back to back), producing at most
// `limit` + 1 bytes. Fails with "corrupt index" (caused by the decoder's error,
// "incomplete frame" when the input ends inside a frame) or "index larger than {}:
// corrupt archive" with `human_size(limit)`.
[[nodiscard]] Result<ByteVector> decompress_index(Bytes frames, std::uint64_t limit);

// The index frame for an encoded DiskIndex: one zstd frame at level 9 with zstd's
// content checksum, which the reader's decoder verifies, so that damage to the
// index cannot go unnoticed. Fails with zstd's error text.
[[nodiscard]] Result<ByteVector> compress_index(Bytes encoded_index);

// The 24-byte footer for an index at `where`.
[[nodiscard]] std::array<std::uint8_t, FOOTER_LEN> encode_footer(IndexLocation where);

}  // namespace kelp::archive
