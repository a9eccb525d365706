// Internal to the support library: BLAKE3 of many 4096-byte messages at once,
// written in C next to the BLAKE3 sources it calls into.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELP_BLAKE3_LANE_MESSAGE_LEN 4096

// Writes the 32-byte BLAKE3 digest of each of the `count` messages (each exactly
// KELP_BLAKE3_LANE_MESSAGE_LEN bytes) to `out`, one after another.
void kelp_blake3_lanes(const uint8_t *const *messages, size_t count, uint8_t *out);

#ifdef __cplusplus
}
#endif
