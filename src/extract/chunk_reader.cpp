/*
 * Chunks are read at two levels: `stored_chunk` cuts the stored bytes out of a decoded pack, and
 * `chunk_bytes` turns them into plain content, decoding a delta when needed. `decode_delta_chunk`
 * gets its dictionary through a lookup, so callers decide where those chunks come from.
 * `write_file_map` walks a map's segments in order and passes each piece to both the hasher and
 * the sink.
 */
#include "extract/chunk_reader.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "delta/delta_codec.hpp"
#include "support/zstd.hpp"

namespace kelp::extract {
namespace {

constexpr std::size_t ZERO_BLOCK_LEN = std::size_t{1} << 20;
constexpr std::size_t ZERO_PIECE_LEN = 65536;
// The plain content of a non-delta chunk, viewed in its pack from `packs`.
Result<ChunkData> pack_chunk(const archive::Archive& archive, PackReader& packs, std::uint32_t c) {
  // Dictionary chunk numbers arrive here straight from the delta's lookup, so they are checked
  // here too.
  if (c >= archive.chunk_count()) return fail("bad chunk id");
  std::shared_ptr<const packs::PackContent> pack = KELP_TRY(packs.get(archive.chunks[c].pack));
  const Bytes bytes = KELP_TRY(stored_chunk(archive, c, pack->bytes()));
  // Moving the shared pointer leaves the pack where it is, so `bytes` stays valid and the result
  // keeps the pack alive.
  return ChunkData::view(bytes, std::move(pack));
}

}  // namespace

ChunkData ChunkData::view(Bytes bytes, std::shared_ptr<const packs::PackContent> pack) {
  ChunkData data;
  data.pack_ = std::move(pack);
  data.content_ = packs::PackContent::borrowed(bytes);
  return data;
}

ChunkData ChunkData::owned(ByteVector bytes) {
  ChunkData data;
  data.content_ = packs::PackContent::owned(std::move(bytes));
  return data;
}

Result<Bytes> stored_chunk(const archive::Archive& archive, std::uint32_t c, Bytes pack) {
  const archive::ChunkRef& chunk = archive.chunks[c];
  // The sum is taken in 64 bits: in 32 bits, 4294967290 + 10 would wrap to 4 and pass. A chunk
  // ending exactly at the pack's end is accepted.
  if (std::uint64_t{chunk.offset} + chunk.stored_len > pack.size()) return fail("bad chunk");
  return pack.subspan(chunk.offset, chunk.stored_len);
}

Result<void> decode_delta_chunk(const archive::Archive& archive, std::uint32_t c, Bytes frame, ZSTD_DCtx* ctx,
                                const DictionaryLookup& lookup, std::span<std::uint8_t> plain) {
  const archive::ChunkRef& delta = archive.chunks[c];
  if (delta.neighbours == 0) {
    // The base alone is the dictionary: no copy needed.
    const ChunkData base = KELP_TRY(lookup(delta.base));
    return delta::decode_delta_into(ctx, base.bytes(), frame, plain, c);
  }
  // Assembled in one buffer per thread, which keeps its size from chunk to chunk.
  thread_local ByteVector dictionary;
  // Since the buffer is shared by all calls on this thread, a lookup must not itself decode a
  // delta here, or it would overwrite the dictionary being built.
  dictionary.clear();
  for (const std::uint32_t member_chunk : delta.dictionary()) {
    const ChunkData member = KELP_TRY(lookup(member_chunk));
    append_bytes(dictionary, member.bytes());
  }
  return delta::decode_delta_into(ctx, dictionary, frame, plain, c);
}

Result<ZSTD_DCtx*> thread_delta_context() {
  // Initialised once per thread, so a failed creation is remembered and later calls on that thread
  // fail too. The thread keeps ownership of the context.
  thread_local const DecompressionContext ctx(ZSTD_createDCtx());
  if (!ctx) return fail("zstd context");
  return ctx.get();
}

Result<ChunkData> chunk_bytes(const archive::Archive& archive, PackReader& packs, std::uint32_t n) {
  if (n >= archive.chunk_count()) return fail("bad chunk id");
  const archive::ChunkRef& chunk = archive.chunks[n];
  if (!chunk.is_delta()) return pack_chunk(archive, packs, n);
  // Held until the decode ends, because `frame` points into this pack while the lookup fetches
  // others.
  const std::shared_ptr<const packs::PackContent> pack = KELP_TRY(packs.get(chunk.pack));
  const Bytes frame = KELP_TRY(stored_chunk(archive, n, pack->bytes()));
  ZSTD_DCtx* ctx = KELP_TRY(packs.delta_context());
  // Uses `pack_chunk` rather than `chunk_bytes`: dictionary chunks are never deltas, so reading
  // one does not recurse.
  const DictionaryLookup lookup = [&](std::uint32_t c) { return pack_chunk(archive, packs, c); };
  ByteVector plain(chunk.plain_len);
  KELP_TRY(decode_delta_chunk(archive, n, frame, ctx, lookup, plain));
  return ChunkData::owned(std::move(plain));
}

Result<Digest> write_file_map(const archive::Archive& archive, PackReader& packs, const archive::FileMap& map,
                              const ByteSink& sink) {
  Hasher hasher;
  const auto emit = [&](Bytes bytes) -> Result<void> {
    hasher.update(bytes);
    return sink(bytes);
  };
  for (const archive::Segment& segment : map) {
    if (const auto* zero = std::get_if<archive::Zero>(&segment)) {
      for (std::uint64_t left = zero->len; left > 0;) {
        // A run of 150000 zeros goes out as 65536, 65536 and 18928 bytes. A piece must never be
        // longer than the zero block it is cut from.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, ZERO_PIECE_LEN));
        KELP_TRY(emit(zero_block().first(n)));
        left -= n;
      }
    } else if (const auto* span = std::get_if<archive::Span>(&segment)) {
      for (std::uint64_t i = 0; i < span->count; ++i) {
        const ChunkData chunk = KELP_TRY(chunk_bytes(archive, packs, static_cast<std::uint32_t>(span->first + i)));
        KELP_TRY(emit(chunk.bytes()));
      }
    } else {
      const auto& tail = std::get<archive::Tail>(segment);
      const ChunkData chunk = KELP_TRY(chunk_bytes(archive, packs, tail.chunk));
      // Checked before cutting, as `first` must not be asked for more bytes than the chunk has; a
      // tail as long as the whole chunk is fine.
      if (tail.len > chunk.bytes().size()) return fail("bad tail");
      KELP_TRY(emit(chunk.bytes().first(tail.len)));
    }
  }
  return hasher.finalize();
}

Bytes zero_block() {
  // Zero-initialised static storage: pages that are only read map the kernel's
  // shared zero page and cost no memory.
  static const std::array<std::uint8_t, ZERO_BLOCK_LEN> zeros{};
  return zeros;
}

}  // namespace kelp::extract
