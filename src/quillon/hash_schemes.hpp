// The hash functions of the replay compressor and of parameter estimation, one
// small value type per hashing scheme. The chains and the estimator are templates
// over these types, so the scheme is chosen once per stream and every hash is an
// inlined handful of instructions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "quillon/deflate_params.hpp"

namespace kelp::quillon::hashing {

// Little-endian loads, independent of the host's byte order; compilers turn them
// into single loads on x86-64.
[[nodiscard]] inline std::uint32_t load_u24(const std::uint8_t* s) {
  return std::uint32_t{s[0]} | (std::uint32_t{s[1]} << 8) | (std::uint32_t{s[2]} << 16);
}
[[nodiscard]] inline std::uint32_t load_u32(const std::uint8_t* s) {
  return load_u24(s) | (std::uint32_t{s[3]} << 24);
}

// zlib's hash for its memory level: three bytes shifted in by `shift` under `mask`.
// Shifts beyond 16 bits push every earlier byte out of any 16-bit mask, so they are
// clamped there, which keeps the value and avoids over-wide shifts.
struct ZlibHash {
  static constexpr unsigned BYTES = 3;
  std::uint32_t mask;
  std::uint32_t shift;

  ZlibHash(std::uint16_t hash_mask, std::uint32_t hash_shift)
      : mask(hash_mask), shift(std::min<std::uint32_t>(hash_shift, 16)) {}
  [[nodiscard]] std::size_t table_size() const { return std::size_t{mask} + 1; }
  [[nodiscard]] std::uint32_t operator()(const std::uint8_t* s) const {
    return ((((std::uint32_t{s[0]} << shift) ^ s[1]) << shift) ^ s[2]) & mask;
  }
};

struct TwelveBitHash {
  static constexpr unsigned BYTES = 3;
  [[nodiscard]] static std::size_t table_size() { return 4096; }
  [[nodiscard]] std::uint32_t operator()(const std::uint8_t* s) const {
    return (((std::uint32_t{s[1]} << 8) | s[0]) & 0xFFF) ^ (std::uint32_t{s[2]} >> 1);
  }
};

struct MultiplicativeHash {
  static constexpr unsigned BYTES = 4;
  [[nodiscard]] static std::size_t table_size() { return 65536; }
  [[nodiscard]] std::uint32_t operator()(const std::uint8_t* s) const { return (load_u32(s) * 0x1E35A7BDu) >> 16; }
};

struct GoldenHash {
  static constexpr unsigned BYTES = 4;
  [[nodiscard]] static std::size_t table_size() { return 65536; }
  [[nodiscard]] std::uint32_t operator()(const std::uint8_t* s) const { return (load_u32(s) * 0x9E3779B1u) >> 16; }
};

// The dual scheme's chains run on the multiplicative hash of four bytes; beside
// them it keeps the last position per hash of three bytes.
struct DualHash : MultiplicativeHash {
  [[nodiscard]] static std::size_t short_table_size() { return 32768; }
  [[nodiscard]] static std::uint32_t short_hash(const std::uint8_t* s) { return (load_u24(s) * 0x1E35A7BDu) >> 17; }
};

// The three-table scheme's tables are ours to fix: 768 consecutive outputs of
// splitmix64 seeded with 0x6B656C70 ("kelp"), each cut to its low 15 bits, fill
// T0, then T1, then T2. They are part of the format: correction data made with
// this scheme re-creates only with these same tables.
inline constexpr std::uint64_t THREE_TABLE_SEED = 0x6B656C70;

[[nodiscard]] constexpr std::uint64_t splitmix64(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline constexpr std::array<std::array<std::uint16_t, 256>, 3> THREE_TABLES = [] {
  std::array<std::array<std::uint16_t, 256>, 3> tables{};
  std::uint64_t state = THREE_TABLE_SEED;
  for (auto& table : tables) {
    for (auto& value : table) value = static_cast<std::uint16_t>(splitmix64(state) & 0x7FFF);
  }
  return tables;
}();

struct ThreeTableHash {
  static constexpr unsigned BYTES = 3;
  [[nodiscard]] static std::size_t table_size() { return 32768; }
  [[nodiscard]] std::uint32_t operator()(const std::uint8_t* s) const {
    return std::uint32_t{THREE_TABLES[0][s[0]]} ^ THREE_TABLES[1][s[1]] ^ THREE_TABLES[2][s[2]];
  }
};

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), byte-wise table.
inline constexpr std::array<std::uint32_t, 256> CRC32C_TABLE = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
    table[i] = crc;
  }
  return table;
}();

struct Crc32cHash {
  static constexpr unsigned BYTES = 4;
  [[nodiscard]] static std::size_t table_size() { return 65536; }
  [[nodiscard]] std::uint32_t operator()(const std::uint8_t* s) const {
    std::uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) crc = CRC32C_TABLE[(crc ^ s[i]) & 0xFF] ^ (crc >> 8);
    return crc & 0xFFFF;
  }
};

// The hash value of `scheme` for the bytes at `s` (which must hold the scheme's
// bytes); for the dual scheme, its four-byte chain hash. The scheme `None` hashes
// to 0. For tests and diagnostics; hot paths use the types above directly.
[[nodiscard]] std::uint32_t hash_value(const DeflateParams& params, const std::uint8_t* s);

// Bytes a scheme's hash reads: 3 or 4 (0 for `None`).
[[nodiscard]] unsigned hash_bytes(HashScheme scheme);

// Calls `f` with the hash type of `params`' scheme (for `None`, with zlib's hash of
// memory level 8, which no one ever walks). This is the one place a scheme turns
// into a type.
template <class F>
decltype(auto) with_hash(const DeflateParams& params, F&& f) {
  switch (params.hash_scheme) {
    case HashScheme::TwelveBit:
      return f(TwelveBitHash{});
    case HashScheme::Multiplicative:
      return f(MultiplicativeHash{});
    case HashScheme::Dual:
      return f(DualHash{});
    case HashScheme::Golden:
      return f(GoldenHash{});
    case HashScheme::ThreeTable:
      return f(ThreeTableHash{});
    case HashScheme::Crc32c:
      return f(Crc32cHash{});
    case HashScheme::Zlib:
      return f(ZlibHash{params.hash_mask, params.hash_shift});
    case HashScheme::None:
      break;
  }
  return f(ZlibHash{0x7FFF, 5});
}

}  // namespace kelp::quillon::hashing
