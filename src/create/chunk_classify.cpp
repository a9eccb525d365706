#include "create/chunk_classify.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "support/pool.hpp"

namespace kelp::create {
namespace {

struct DigestHash {
  std::size_t operator()(const Digest& id) const { return load_le<std::uint64_t>(id.data()); }
};

}  // namespace

bool all_zero(Bytes bytes) {
  // Every byte equals its successor and the first is zero.
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

std::vector<PieceRole> classify_pieces(Bytes buffer, std::span<const Piece> pieces, const ChunkTable& table,
                                       std::span<Digest> ids) {
  const std::size_t n = pieces.size();
  // Zero pieces are recognised before hashing and never get an id.
  std::vector<std::uint8_t> zero(n);
  std::size_t total = 0;
  for (const Piece& piece : pieces) total += piece.length;
  // Pieces are hashed a few at a time, so that fixed-size ones share the vector lanes.
  constexpr std::size_t HASH_GROUP = 16;
  for_each_index((n + HASH_GROUP - 1) / HASH_GROUP, total >= PARALLEL_HASH_BYTES, [&](std::size_t group) {
    std::array<Bytes, HASH_GROUP> hashed;
    std::array<std::size_t, HASH_GROUP> hashed_pieces;
    std::size_t count = 0;
    for (std::size_t i = group * HASH_GROUP; i < std::min(n, (group + 1) * HASH_GROUP); ++i) {
      const Bytes bytes = buffer.subspan(pieces[i].offset, pieces[i].length);
      zero[i] = all_zero(bytes);
      if (!zero[i]) {
        hashed[count] = bytes;
        hashed_pieces[count++] = i;
      }
    }
    std::array<Digest, HASH_GROUP> digests;
    blake3_each(std::span(hashed).first(count), digests);
    for (std::size_t k = 0; k < count; ++k) ids[hashed_pieces[k]] = digests[k];
  });

  // In piece order: a piece is stored already, repeats a new piece earlier in this
  // batch, or is new.
  std::vector<PieceRole> roles(n);
  std::unordered_map<Digest, std::uint32_t, DigestHash> first_new;
  for (std::size_t i = 0; i < n; ++i) {
    if (zero[i]) {
      roles[i].role = Role::Zero;
    } else if (const auto stored = table.find(ids[i])) {
      roles[i] = {Role::Stored, *stored};
    } else if (const auto [it, inserted] = first_new.try_emplace(ids[i], static_cast<std::uint32_t>(i)); !inserted) {
      roles[i] = {Role::Repeat, it->second};
    }
  }
  return roles;
}

}  // namespace kelp::create
