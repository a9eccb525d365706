// BLAKE3 digests (the official C implementation with its SIMD kernels).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <blake3.h>

#include "support/bytes.hpp"

namespace kelp {

using Digest = std::array<std::uint8_t, 32>;

// Incremental BLAKE3 hashing.
class Hasher {
 public:
  Hasher() { blake3_hasher_init(&state_); }
  void update(Bytes bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }
  [[nodiscard]] Digest finalize() const {
    Digest out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher state_;
};

// The BLAKE3 digest of `bytes`.
[[nodiscard]] inline Digest blake3(Bytes bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

// The BLAKE3 digest of each of `messages` into `out` (at least as long), as
// `blake3` gives them. Messages of exactly 4096 bytes (fixed-size chunks) are
// hashed several at a time across the processor's vector lanes, which for such
// short messages is up to three times faster than one by one.
void blake3_each(std::span<const Bytes> messages, std::span<Digest> out);

}  // namespace kelp
