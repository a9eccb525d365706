// The last stage of storing content: a new chunk's payload (its delta, else its
// BCJ-filtered form, else its plain bytes) appended to the open pack, and the chunk
// recorded in the chunk table with where its plain content can be read again.
#pragma once

#include <cstdint>
#include <optional>

#include "create/chunk_cut.hpp"
#include "create/chunk_encode.hpp"
#include "create/chunk_sources.hpp"
#include "create/chunk_table.hpp"
#include "create/open_pack.hpp"
#include "create/settings.hpp"
#include "support/error.hpp"

namespace kelp::create {

class ChunkAppender {
 public:
  ChunkAppender(const CreateSettings& settings, OpenPack& pack, ChunkTable& table, ChunkSources& sources,
                CreateStats& stats)
      : settings_(settings), pack_(pack), table_(table), sources_(sources), stats_(stats) {}

  // Stores `chunk`, cut as `piece` from a content whose whole file is the kept
  // mapping `origin` (when there is one), and returns its chunk number. Counts the
  // piece's used bytes as unique, and the delta or filter it was stored with. Fails
  // with "file changed while reading" when the input no longer holds the bytes
  // hashed, the packer's error, or "chunk id overflow".
  [[nodiscard]] Result<std::uint32_t> store_chunk(NewChunk& chunk, const Piece& piece,
                                                  std::optional<std::uint32_t> origin);

 private:
  // Where the plain content of a chunk stored plain or filtered can be read again:
  // its file's kept mapping, else a staged copy of `plain`; none without deltas.
  [[nodiscard]] delta::ChunkSource source_for(std::optional<std::uint32_t> origin, const Piece& piece, Bytes plain);

  const CreateSettings& settings_;
  OpenPack& pack_;
  ChunkTable& table_;
  ChunkSources& sources_;
  CreateStats& stats_;
};

}  // namespace kelp::create
