// The second stage of storing content: every piece of a batch classified, in piece
// order, as all zero (it gets no id), stored already, a repeat of a new piece
// earlier in the batch, or new. Non-zero pieces are named by the BLAKE3 digest of
// their bytes, hashed on the shared pool when the batch is large.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "create/chunk_cut.hpp"
#include "create/chunk_table.hpp"
#include "support/blake3.hpp"
#include "support/bytes.hpp"

namespace kelp::create {

// Below this many bytes in a batch, hashing on the pool costs more in task
// start-up than it saves.
inline constexpr std::size_t PARALLEL_HASH_BYTES = 512u << 10;

enum class Role : std::uint8_t { Zero, Stored, Repeat, New };

struct PieceRole {
  Role role = Role::New;
  // Stored and New (once stored): the chunk number; Repeat: the batch index of
  // the piece it repeats.
  std::uint32_t number = 0;
  bool operator==(const PieceRole&) const = default;
};

// Whether every byte of `bytes` is zero.
[[nodiscard]] bool all_zero(Bytes bytes);

// The role of each of `pieces` of `buffer`, looking stored chunks up in `table`;
// `ids` (one per piece) receives the id of every piece that is not zero.
[[nodiscard]] std::vector<PieceRole> classify_pieces(Bytes buffer, std::span<const Piece> pieces,
                                                     const ChunkTable& table, std::span<Digest> ids);

}  // namespace kelp::create
