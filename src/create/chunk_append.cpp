#include "create/chunk_append.hpp"

namespace kelp::create {

Result<std::uint32_t> ChunkAppender::store_chunk(NewChunk& chunk, const Piece& piece,
                                                 std::optional<std::uint32_t> origin) {
  if (chunk.changed) return fail("file changed while reading");
  ChunkRecord record{.plain_len = piece.length};
  // Unless the content is kelp's own copy, a plain payload is the checked copy.
  Bytes payload = !chunk.filtered.empty()  ? Bytes(chunk.filtered)
                  : chunk.verified.empty() ? chunk.plain
                                           : chunk.verified;
  if (const auto& delta = chunk.delta) {
    payload = delta->frame;
    record.base = delta->base;
    record.neighbours = delta->mask;
    stats_.delta_plain_bytes += piece.length;
    stats_.delta_stored_bytes += delta->frame.size();
    if (delta->found_by == delta::FoundBy::Pieces) {
      ++stats_.piece_hits;
    } else {
      ++stats_.tier_hits[static_cast<std::size_t>(delta->found_by)];
    }
    if (delta->mask != 0) ++stats_.neighbourhood_hits;
  }
  KELP_TRY(pack_.make_room(payload.size()));
  const Bytes stored = pack_.append(payload, chunk.features);
  if (!chunk.delta) {
    // A mapped input is read twice, for the id and for the pack; what is stored
    // is the checked copy, or a file rewritten meanwhile would restore wrongly.
    record.source = source_for(origin, piece, chunk.filtered.empty() ? stored : chunk.verified);
  }
  record.pack = pack_.number();
  record.stored_len = static_cast<std::uint32_t>(payload.size());
  chunk.number = KELP_TRY(table_.add(*chunk.id, record));
  if (!chunk.filtered.empty()) {
    table_.add_filter({.chunk = chunk.number, .position = chunk.filter_position});
    ++stats_.bcj_chunks;
  }
  stats_.unique_bytes += piece.used;
  return chunk.number;
}

delta::ChunkSource ChunkAppender::source_for(std::optional<std::uint32_t> origin, const Piece& piece, Bytes plain) {
  if (!settings_.delta_on) return {};
  if (origin) return {.origin = *origin, .offset = piece.offset};
  return sources_.stage(plain).value_or(delta::ChunkSource{});
}

}  // namespace kelp::create
