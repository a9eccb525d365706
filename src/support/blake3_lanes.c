// BLAKE3 of many 4096-byte messages side by side. The library hashes one message
// at a time, and a 4096-byte message has only four 1024-byte chunks to spread over
// the vector lanes (sixteen with AVX-512); here the chunks of several messages
// share one pass, then their parents, then their roots. Uses the library's own
// kernels (`blake3_hash_many`), so the digests are the library's.
#include "support/blake3_lanes.h"

#include <string.h>

#include "blake3_impl.h"

enum { CHUNKS_PER_MESSAGE = KELP_BLAKE3_LANE_MESSAGE_LEN / BLAKE3_CHUNK_LEN };
_Static_assert(CHUNKS_PER_MESSAGE == 4, "a message is a tree of four chunks");

// The parent blocks of `n` pairs: the left chaining value, then the right one.
static void pair_up(const uint8_t *left, const uint8_t *right, size_t n, uint8_t blocks[][BLAKE3_BLOCK_LEN],
                    const uint8_t *inputs[]) {
  for (size_t i = 0; i < n; ++i) {
    memcpy(blocks[i], left + i * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    memcpy(blocks[i] + BLAKE3_OUT_LEN, right + i * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    inputs[i] = blocks[i];
  }
}

// Up to MAX_SIMD_DEGREE messages.
static void hash_group(const uint8_t *const *messages, size_t n, uint8_t *out) {
  uint8_t chunk_cvs[CHUNKS_PER_MESSAGE][MAX_SIMD_DEGREE * BLAKE3_OUT_LEN];
  const uint8_t *inputs[MAX_SIMD_DEGREE];
  for (size_t k = 0; k < CHUNKS_PER_MESSAGE; ++k) {
    for (size_t i = 0; i < n; ++i) inputs[i] = messages[i] + k * BLAKE3_CHUNK_LEN;
    // Chunk k of every message carries chunk counter k.
    blake3_hash_many(inputs, n, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, k, false, 0, CHUNK_START, CHUNK_END,
                     chunk_cvs[k]);
  }
  uint8_t blocks[MAX_SIMD_DEGREE][BLAKE3_BLOCK_LEN];
  uint8_t parent_cvs[2][MAX_SIMD_DEGREE * BLAKE3_OUT_LEN];
  for (size_t side = 0; side < 2; ++side) {
    pair_up(chunk_cvs[2 * side], chunk_cvs[2 * side + 1], n, blocks, inputs);
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, parent_cvs[side]);
  }
  // The root's first 32 output bytes are its chaining value.
  pair_up(parent_cvs[0], parent_cvs[1], n, blocks, inputs);
  blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT | ROOT, 0, 0, out);
}

void kelp_blake3_lanes(const uint8_t *const *messages, size_t count, uint8_t *out) {
  for (size_t at = 0; at < count; at += MAX_SIMD_DEGREE) {
    const size_t n = count - at < MAX_SIMD_DEGREE ? count - at : MAX_SIMD_DEGREE;
    hash_group(messages + at, n, out + at * BLAKE3_OUT_LEN);
  }
}
