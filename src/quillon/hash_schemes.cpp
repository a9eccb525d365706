/*
 * Answers per-scheme questions for a scheme known only at run time, hashing through with_hash's
 * single dispatch.
 */
#include "quillon/hash_schemes.hpp"

namespace kelp::quillon::hashing {

std::uint32_t hash_value(const DeflateParams& params, const std::uint8_t* s) {
  // Must come before with_hash, which hands None a working zlib hash that would give non-zero
  // values.
  if (params.hash_scheme == HashScheme::None) return 0;
  return with_hash(params, [s](const auto& hash) { return hash(s); });
}

unsigned hash_bytes(HashScheme scheme) {
  switch (scheme) {
    case HashScheme::None:
      return 0;
    case HashScheme::Zlib:
    case HashScheme::TwelveBit:
    case HashScheme::ThreeTable:
      return 3;
    case HashScheme::Multiplicative:
    case HashScheme::Dual:
    case HashScheme::Golden:
    case HashScheme::Crc32c:
      return 4;
  }
  return 0;
}

}  // namespace kelp::quillon::hashing
