// Reading chunks back: plain chunks as views into decoded packs, delta chunks
// decoded against their dictionaries, and whole file maps streamed to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <zstd.h>

#include "archive/archive.hpp"
#include "packs/pack_codec.hpp"
#include "support/blake3.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::extract {

// The plain bytes of one chunk, valid while this object lives: a view into a
// decoded pack (kept alive here when the pack is shared, otherwise by its owner),
// or a buffer of its own for a decoded delta chunk or a copy. Move-only, like the
// content it holds.
class ChunkData {
 public:
  [[nodiscard]] static ChunkData view(Bytes bytes, std::shared_ptr<const packs::PackContent> pack = nullptr);
  [[nodiscard]] static ChunkData owned(ByteVector bytes);

  [[nodiscard]] Bytes bytes() const { return content_.bytes(); }

 private:
  std::shared_ptr<const packs::PackContent> pack_;
  packs::PackContent content_;
};

// Where decoded packs come from when chunks are read one by one.
class PackReader {
 public:
  virtual ~PackReader() = default;
  // The decoded, unfiltered content of pack `p`. Fails with "bad pack id" or the
  // decoding errors of `decode_pack`.
  [[nodiscard]] virtual Result<std::shared_ptr<const packs::PackContent>> get(std::uint32_t p) = 0;
  // The decompression context this source's reader uses for delta chunks.
  [[nodiscard]] virtual Result<ZSTD_DCtx*> delta_context() = 0;
};

// The stored bytes of chunk `c` (a valid chunk number) inside `pack`, its decoded
// pack. Fails with "bad chunk" when the chunk does not lie inside.
[[nodiscard]] Result<Bytes> stored_chunk(const archive::Archive& archive, std::uint32_t c, Bytes pack);

// Gives the plain content of a non-delta chunk for a delta dictionary.
using DictionaryLookup = std::function<Result<ChunkData>(std::uint32_t chunk)>;

// Decodes delta chunk `c` from its stored `frame` into `plain` (its plain length):
// the dictionary is chunk base - 1 (mask bit 0), base + 1 (mask bit 1) and base, in
// that order, each from `lookup`. Fails with the lookup's errors or those of
// `decode_delta`.
[[nodiscard]] Result<void> decode_delta_chunk(const archive::Archive& archive, std::uint32_t c, Bytes frame,
                                              ZSTD_DCtx* ctx, const DictionaryLookup& lookup,
                                              std::span<std::uint8_t> plain);

// The calling thread's decompression context for delta chunks, created on first
// use and reused. Fails with "zstd context".
[[nodiscard]] Result<ZSTD_DCtx*> thread_delta_context();

// The plain content of chunk `n`: a view into its decoded pack for a plain chunk,
// a decoded buffer for a delta chunk (dictionary chunks each read through their
// own pack). Fails with "bad chunk id", "bad chunk", or the errors of `packs` and
// of delta decoding.
[[nodiscard]] Result<ChunkData> chunk_bytes(const archive::Archive& archive, PackReader& packs, std::uint32_t n);

// Receives content in order.
using ByteSink = std::function<Result<void>(Bytes)>;

// Writes the content `map` stands for to `sink`, zero runs in pieces of at most
// 64 KiB, and returns the BLAKE3 digest of everything written. Fails with "bad
// tail", the errors of `chunk_bytes`, or the sink's first error.
[[nodiscard]] Result<Digest> write_file_map(const archive::Archive& archive, PackReader& packs,
                                            const archive::FileMap& map, const ByteSink& sink);

// One mebibyte of zero bytes shared by every writer of zero runs.
[[nodiscard]] Bytes zero_block();

}  // namespace kelp::extract
