// The parameters of the compressor a stream is replayed with, estimated once per
// stream from its first piece, and their serialized form in the first piece's
// correction data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quillon/quillon.hpp"

namespace kelp::quillon {

enum class HashScheme : std::uint16_t {
  None = 0,            // no chains: the stream has no references
  Zlib = 1,            // ((((b0 << S) ^ b1) << S) ^ b2) & M
  TwelveBit = 2,       // (((b1 << 8) | b0) & 0xFFF) ^ (b2 >> 1)
  Multiplicative = 3,  // (u32 * 0x1E35A7BD) >> 16
  Dual = 4,            // multiplicative on 4 bytes, plus last positions on 3 bytes
  Golden = 5,          // (u32 * 0x9E3779B1) >> 16
  ThreeTable = 6,      // T0[b0] ^ T1[b1] ^ T2[b2]
  Crc32c = 7,          // low 16 bits of the CRC-32C of the 4 bytes
};

// How a match's positions enter the chains; `limit` serves tags 1 and 2.
struct AddPolicy {
  std::uint16_t tag = 0;
  std::uint16_t limit = 0;
  bool operator==(const AddPolicy&) const = default;
};

enum class Matching : std::uint16_t { Greedy = 0, Lazy = 1 };

struct DeflateParams {
  HashScheme hash_scheme = HashScheme::None;
  std::uint16_t hash_mask = 0;   // zlib scheme only
  std::uint32_t hash_shift = 0;  // zlib scheme only
  std::uint32_t window_bits = 0;
  std::uint32_t nice_length = 0;
  std::uint32_t longest_length3_distance = 0;
  std::uint32_t max_chain = 0;
  std::uint32_t shortest_length = 0;
  AddPolicy add_policy;
  std::uint16_t block_capacity = 0;
  Matching matching = Matching::Greedy;
  std::uint16_t good_length = 0;
  std::uint16_t max_lazy = 0;
  std::uint8_t match_mode = 0;  // 0 normal, 1 distance 1 only, 2 no references, 3 stored only
  std::uint8_t strategy = 0;    // 0 no fixed blocks, 1 some fixed, 2 all fixed, 3 all stored
  bool reaches_start = false;
  bool far_matches = false;
  bool zlib_compatible = false;

  bool operator==(const DeflateParams&) const = default;
};

// The configuration rows of the common compressors: a match finder whose chains
// are walked at most to a bound below `bound` searches with these settings.
struct ConfigurationRow {
  Matching matching;
  std::uint32_t bound;
  std::uint16_t nice_length;
  std::uint16_t good_length;
  std::uint16_t max_lazy;
};
inline constexpr std::array<ConfigurationRow, 9> CONFIGURATION_ROWS = {{
    {Matching::Greedy, 4, 8, 0, 0},
    {Matching::Greedy, 8, 16, 0, 0},
    {Matching::Greedy, 32, 32, 0, 0},
    {Matching::Lazy, 16, 16, 4, 4},
    {Matching::Lazy, 32, 32, 8, 16},
    {Matching::Lazy, 128, 128, 8, 16},
    {Matching::Lazy, 256, 128, 8, 32},
    {Matching::Lazy, 1024, 258, 32, 128},
    {Matching::Lazy, 4096, 258, 32, 258},
}};

// The first piece's header record: the parameters bit-packed (the values common
// compressors give cost a bit or two), then the coded correction bytes as a
// length-prefixed byte string.
[[nodiscard]] std::vector<std::uint8_t> write_header(const DeflateParams& params,
                                                     std::span<const std::uint8_t> coded);

struct Header {
  DeflateParams params;
  std::span<const std::uint8_t> coded;  // points into the record
};

// Reads a record made by `write_header`, to its last byte. Fails with
// InvalidDeflate on a truncated record, out-of-range fields or bytes left over.
[[nodiscard]] Expected<Header> read_header(std::span<const std::uint8_t> record);

}  // namespace kelp::quillon
