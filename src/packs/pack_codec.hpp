// Pack encoding and decoding.
//
// A pack is the stored bytes of a run of chunks laid back to back and compressed
// together. Its stored form is one of: raw (the content itself, `raw` flag set), a
// plain zstd frame, or a dependent frame compressed with an earlier pack's content
// as a raw-content prefix (listed in `pack_refs`). Chunks listed in the filter list
// are stored BCJ-filtered inside the pack and unfiltered after decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/index.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::packs {

// ---- Encoding (create) ----------------------------------------------------------

// Packs of at least this size are probed for compressibility before compressing.
inline constexpr std::size_t PROBE_MIN_PACK = 1 << 20;

// zstd window log for `n` bytes: the smallest w in 10..26 with 2^w >= n; 27 above
// 64 MiB.
[[nodiscard]] unsigned window_log_for(std::uint64_t n);

// Compression contexts of one thread, one per zstd level, created on first use and
// reused (a level-6 context uses strategy lazy2; at level 19 and above the window
// log follows the input length). Not thread-safe: each thread has its own, see
// `thread_compressors`.
class LevelCompressors {
 public:
  LevelCompressors();
  ~LevelCompressors();
  LevelCompressors(const LevelCompressors&) = delete;
  LevelCompressors& operator=(const LevelCompressors&) = delete;

  // Compresses `input` at `level` into `out` (resized to the frame length, capacity
  // grown to zstd's bound as needed). Fails with zstd's error text.
  [[nodiscard]] Result<void> compress(int level, Bytes input, ByteVector& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The calling thread's compressors.
[[nodiscard]] LevelCompressors& thread_compressors();

// Whether a pack of at least 1 MiB looks incompressible: 32 samples of 8 KiB, each
// compressed at level 1, all fail to shrink to 97 % or less. Fails with zstd's error.
[[nodiscard]] Result<bool> looks_incompressible(Bytes content);

// How a pack without a reference is stored.
enum class PlainPackForm {
  Frame,       // `out` holds one zstd frame, shorter than the content
  StorePlain,  // write the content itself and set `raw`
};

// Compresses a pack at `level` with the calling thread's compressors: StorePlain
// when a pack of 1 MiB or more looks incompressible (without compressing it, `out`
// left as it was) or when the frame is not shorter than the content (`out` emptied,
// its capacity kept for reuse). Fails with zstd's error text.
[[nodiscard]] Result<PlainPackForm> compress_plain_pack(Bytes content, int level, ByteVector& out);

// Compresses `content` against `reference` (a raw-content prefix) at `level`, with
// long-distance matching and a window over both, into `out`: one frame that
// records the content size. Returns false, leaving `out` unspecified, when the
// frame is not below 97 % of the content or does not decode back to it exactly.
// Fails with "zstd context" or zstd's error text.
[[nodiscard]] Result<bool> compress_dependent_pack(Bytes content, Bytes reference, int level, ByteVector& out);

// ---- Decoding (extract, test) ---------------------------------------------------

// The content of a decoded pack: borrowed from the mapped archive (a raw pack) or
// owned. Move-only: a copy would leave its view on the source's buffer; copy the
// bytes through `make_mutable` instead. A moved-from content is empty.
class PackContent {
 public:
  PackContent() = default;
  PackContent(PackContent&& other) noexcept;
  PackContent& operator=(PackContent&& other) noexcept;
  PackContent(const PackContent&) = delete;
  PackContent& operator=(const PackContent&) = delete;
  [[nodiscard]] static PackContent borrowed(Bytes bytes);
  [[nodiscard]] static PackContent owned(ByteVector bytes);

  [[nodiscard]] Bytes bytes() const { return view_; }
  [[nodiscard]] bool is_owned() const { return view_.data() == owned_.data(); }
  // Makes the content owned (copying borrowed bytes, which are never written) and
  // returns it for changes in place.
  [[nodiscard]] std::span<std::uint8_t> make_mutable();
  // The bytes in a buffer of their own: the owned buffer itself, or a copy of
  // borrowed bytes. Leaves the content empty.
  [[nodiscard]] ByteVector release() &&;

 private:
  ByteVector owned_;
  Bytes view_;
};

// Decompresses `frame` with `prefix` as raw-content prefix into exactly `n` bytes.
// Fails with "zstd context", zstd's error text, or "wrong length".
[[nodiscard]] Result<ByteVector> decompress_with_prefix(Bytes frame, Bytes prefix, std::size_t n);

// Decodes a pack's `stored` bytes to its content, filters not undone. `reference`
// is the content of the pack's reference as its dependants were compressed against
// it (required for a dependent pack). A raw pack is returned borrowed, without
// copying. Fails with "pack {} corrupt" (caused by zstd's error when it has one, or
// by the "zstd context" / "wrong length" of `decompress_with_prefix`), "pack {}
// wrong length" or "pack {}: reference pack not supplied".
[[nodiscard]] Result<PackContent> decode_pack(Bytes stored, const archive::PackLayout& layout,
                                              std::optional<Bytes> reference);

// Undoes the BCJ filter of every filtered chunk of the pack in `content`; content
// without filtered chunks is returned unchanged, borrowed content is copied first.
[[nodiscard]] PackContent unfilter_pack(const archive::PackLayout& layout, PackContent content);

// The inverse, for a reference pack: re-applies the BCJ filter to a copy of the
// pack's plain (unfiltered) content, giving the content its dependants were
// compressed against. The result is always an owned copy.
[[nodiscard]] PackContent refilter_pack(const archive::PackLayout& layout, Bytes plain_content);

}  // namespace kelp::packs
