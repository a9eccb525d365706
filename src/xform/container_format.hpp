// The byte layout of the deflate-container stream, shared by its writer and its
// parser: the magic, the record types and the limits a reader enforces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelp::xform::container {

inline constexpr std::array<std::uint8_t, 4> MAGIC = {'K', 'X', 'D', '1'};

enum RecordType : std::uint8_t { END_RECORD = 0, RAW_RECORD = 1, DEFLATE_PART = 2 };

// Raw record: type, u32 length, the bytes.
inline constexpr std::size_t RAW_HEADER_LEN = 5;
inline constexpr std::uint32_t RAW_RECORD_MAX = 1048576;

// Deflate part record: type, flags, u32 deflate length, u32 plain length, u32
// correction length, u32 insertion count; then the insertions (u32 offset, u32
// length each), the correction data, the inserted bytes and the plain data.
inline constexpr std::size_t PART_HEADER_LEN = 18;
inline constexpr std::size_t INSERTION_LEN = 8;
inline constexpr std::uint8_t FIRST_PART = 1;
inline constexpr std::uint8_t LAST_PART = 2;
inline constexpr std::uint8_t PART_FLAGS_MAX = FIRST_PART | LAST_PART;
inline constexpr std::uint32_t PART_DEFLATE_MAX = 134217728;
inline constexpr std::uint32_t PART_PLAIN_MAX = 67108864;
inline constexpr std::uint32_t PART_CORRECTIONS_MAX = 67108864;
inline constexpr std::uint32_t PART_INSERTIONS_MAX = 65536;
// Bounds each insertion and the sum of a part's insertions alike.
inline constexpr std::uint32_t INSERTED_BYTES_MAX = 16777216;

}  // namespace kelp::xform::container
