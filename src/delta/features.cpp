/*
 * Reduces chunks to 64-bit similarity values along two separate paths. For super-features, one
 * pass rolls a gear hash over a chunk, the sampled positions feed twelve running maxima, and the
 * recipe table folds groups of those maxima into the outputs. For piece hashes, a run of adjacent
 * chunks is cut as a single buffer, and each piece is hashed and credited to one chunk. The
 * constants and the fold order shape the values, so changing either changes which chunks match.
 */
#include "delta/features.hpp"

#include <algorithm>
#include <bit>

#include "delta/feature_gear.hpp"
#include "support/fastcdc.hpp"

namespace kelp::delta {
namespace {

using delta::detail::FEATURE_GEAR;
using delta::detail::GOLDEN;

constexpr std::size_t FEATURES = 12;

// Feature k hashes a sample h as rotl(h * MULT[k] + MULT[11 - k], 5k).
constexpr std::array<std::uint64_t, FEATURES> FEATURE_MULT = {
    0x9e3779b97f4a7c15, 0xbf58476d1ce4e5b9, 0x94d049bb133111eb, 0xd6e8feb86659fd93,
    0xa0761d6478bd642f, 0xe7037ed1a0b428db, 0x8ebc6af09c88c6e3, 0x589965cc75374cc3,
    0x1d8e4e27c47d124f, 0xc2b2ae3d27d4eb4f, 0x165667b19e3779f9, 0x27d4eb2f165667c5,
};

// A position is sampled when the top six bits of the rolling hash are clear: about
// one position in 64.
constexpr std::uint64_t SAMPLE_LIMIT = std::uint64_t{1} << 58;
constexpr unsigned MIN_SAMPLES = 4;

struct SuperFeatureRecipe {
  std::uint64_t tag;
  std::uint8_t first;  // features first .. first + count - 1
  std::uint8_t count;
};

constexpr std::array<SuperFeatureRecipe, SUPER_FEATURE_COUNT> RECIPES = {{
    {1, 0, 4}, {2, 4, 4}, {3, 8, 4},                                              // tier 1
    {474, 0, 3}, {475, 3, 3}, {476, 6, 3}, {477, 9, 3},                           // tier 2
    {343, 0, 2}, {344, 2, 2}, {345, 4, 2}, {346, 6, 2}, {347, 8, 2}, {348, 10, 2}  // tier 3
}};

constexpr std::uint64_t FOLD_PRIME = 0x100000001b3;

// Pieces for piece hashes: FastCDC with 512 / 2048 / 8192 bytes and fixed masks
// (12 one-bits below the average, 10 from it on).
const FastCdc& piece_chunker() {
  static const FastCdc chunker(512, 2048, 8192, 0x0000d90103530000, 0x0000590003530000);
  return chunker;
}

}  // namespace

SuperFeatures compute_super_features(Bytes chunk) {
  SuperFeatures out;
  if (chunk.size() < FEATURE_MIN_CHUNK) return out;
  std::array<std::uint64_t, FEATURES> features{};
  std::uint64_t h = 0;
  unsigned samples = 0;
  for (const std::uint8_t byte : chunk) {
    // Doubling shifts a byte's contribution out of the 64-bit hash after 64 further bytes, so a
    // sample depends only on nearby content and recurs when the same bytes appear at another
    // offset.
    h = 2 * h + FEATURE_GEAR[byte];
    if (h >= SAMPLE_LIMIT) continue;
    ++samples;
    for (std::size_t k = 0; k < FEATURES; ++k) {
      const std::uint64_t hashed = std::rotl(h * FEATURE_MULT[k] + FEATURE_MULT[FEATURES - 1 - k], static_cast<int>(5 * k));
      // A maximum ignores the order and repetition of samples, so moved content keeps its
      // features, and an edit matters only if it adds or removes the winning sample.
      features[k] = std::max(features[k], hashed);
    }
  }
  if (samples < MIN_SAMPLES) return out;
  for (std::size_t s = 0; s < SUPER_FEATURE_COUNT; ++s) {
    const SuperFeatureRecipe& recipe = RECIPES[s];
    // The recipe {474, 0, 3} starts from 474 and folds features 0, 1 and 2 in that order; one
    // differing feature changes the whole result.
    std::uint64_t x = recipe.tag;
    for (std::size_t f = recipe.first; f < recipe.first + recipe.count; ++f) {
      x = std::rotl((x ^ features[f]) * FOLD_PRIME, 23);
    }
    out.sf[s] = x;
  }
  out.valid = true;
  return out;
}

std::uint64_t piece_hash(Bytes piece) {
  std::uint64_t h = piece.size() ^ GOLDEN;
  std::size_t i = 0;
  // A 20-byte piece takes two words here and leaves bytes 16 to 19 to the loop below.
  for (; i + 8 <= piece.size(); i += 8) h = std::rotl((h ^ load_le<std::uint64_t>(piece.data() + i)) * 0xbf58476d1ce4e5b9, 29);
  for (; i < piece.size(); ++i) h = (h ^ piece[i]) * 0x94d049bb133111eb;
  return h ^ (h >> 31);
}

std::vector<std::vector<std::uint64_t>> compute_piece_hashes(std::span<const Bytes> chunks) {
  std::vector<std::vector<std::uint64_t>> hashes(chunks.size());
  if (chunks.empty()) return hashes;
  const std::uint8_t* const start = chunks.front().data();
  const Bytes run{start, static_cast<std::size_t>(chunks.back().data() + chunks.back().size() - start)};
  std::size_t owner = 0;  // the chunk holding the current piece's first byte
  for (std::size_t offset = 0; offset < run.size();) {
    while (run.data() + offset >= chunks[owner].data() + chunks[owner].size()) ++owner;
    const std::size_t length = piece_chunker().cut(run.subspan(offset));
    hashes[owner].push_back(piece_hash(run.subspan(offset, length)));
    offset += length;
  }
  return hashes;
}

}  // namespace kelp::delta
