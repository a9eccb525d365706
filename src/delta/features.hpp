// Similarity features of chunks, for finding near-duplicates among the chunks
// stored before.
//
// Super-features: thirteen 64-bit values per chunk, each a fold of a few features,
// a feature being the largest of a family of hashes over sampled positions of a
// gear rolling hash. Two chunks that share most of their content very likely share
// some super-features: tier 1 (super-features 1-3, four features each) is the
// coarsest, tier 2 (4-7, three features each) and tier 3 (8-13, two each) match
// more easily.
//
// Piece hashes: hashes of content-defined pieces of about 2 KiB, which find similar
// chunks even when content has shifted by an arbitrary offset.
//
// Both computations are exact and deterministic: the values decide which chunks
// are tried as delta bases and which packs serve as references, so archives made
// from the same input do not depend on the build or the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "support/bytes.hpp"

namespace kelp::delta {

inline constexpr std::size_t SUPER_FEATURE_COUNT = 13;
// Chunks shorter than this have no features.
inline constexpr std::size_t FEATURE_MIN_CHUNK = 512;

struct SuperFeatures {
  // False when the chunk is shorter than 512 bytes or has fewer than 4 sampled
  // positions; `sf` is then unused.
  bool valid = false;
  // Super-features 1 to 13: sf[0..2] tier 1, sf[3..6] tier 2, sf[7..12] tier 3.
  std::array<std::uint64_t, SUPER_FEATURE_COUNT> sf{};
};

// The super-features of `chunk`.
[[nodiscard]] SuperFeatures compute_super_features(Bytes chunk);

// The hash of one content-defined piece: its length, its 8-byte little-endian
// words and its remaining bytes folded in turn.
[[nodiscard]] std::uint64_t piece_hash(Bytes piece);

// At most this many chunks share one piece-hash run.
inline constexpr std::size_t PIECE_RUN_MAX_CHUNKS = 256;

// Piece hashes for `chunks`, which lie back to back in one buffer (chunk i + 1
// starts where chunk i ends; the caller splits runs at gaps and at 256 chunks):
// the whole run is cut by FastCDC into pieces of 512 to 8192 bytes (2 KiB on
// average), and each piece's hash goes to the chunk holding the piece's first byte.
// Returns one list per chunk, in order.
[[nodiscard]] std::vector<std::vector<std::uint64_t>> compute_piece_hashes(std::span<const Bytes> chunks);

}  // namespace kelp::delta
