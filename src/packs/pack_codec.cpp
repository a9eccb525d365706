/*
 * Turns pack content into its stored form and back. A plain pack is probed by sampling if it is
 * large, then compressed with contexts reused per thread and level; a dependent pack gets a
 * context of its own and is decoded again before it is accepted. On the way back, `decode_pack`
 * picks the path from the layout, and both frame paths check the length before they hand out a
 * `PackContent`. BCJ filtering is a separate step around this, done in place on an owned buffer.
 */
#include "packs/pack_codec.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "packs/bcj.hpp"
#include "support/zstd.hpp"

namespace kelp::packs {
namespace {

constexpr unsigned MIN_WINDOW_LOG = 10;
constexpr unsigned MAX_WINDOW_LOG = 27;
// zstd's own window for levels 19 and up is sized for big inputs; packs get one that
// just covers them, which keeps the decoder's memory to the pack's size.
constexpr int WINDOW_FOLLOWS_INPUT_LEVEL = 19;
constexpr int LAZY2_LEVEL = 6;

// A dependent frame must come below this share of its content.
constexpr std::size_t DEPENDENT_SHRINK_PERCENT = 97;
constexpr int LDM_MIN_MATCH = 32;

constexpr int PROBE_LEVEL = 1;
constexpr std::size_t PROBE_SAMPLES = 32;
constexpr std::size_t PROBE_SAMPLE_LEN = 8192;
constexpr std::size_t PROBE_SHRINK_PERCENT = 97;

// Parameters stay set on a zstd context from frame to frame, so level and strategy are set once
// here and hold for each later use. The explicit strategy overrides the one zstd would derive from
// the level.
[[nodiscard]] Result<CompressionContext> make_level_context(int level) {
  CompressionContext ctx(ZSTD_createCCtx());
  if (!ctx) return fail("zstd context");
  KELP_TRY(zstd_check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level)));
  KELP_TRY(zstd_check(ZSTD_CCtx_loadDictionary(ctx.get(), nullptr, 0)));
  if (level == LAZY2_LEVEL) KELP_TRY(zstd_check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_strategy, ZSTD_lazy2)));
  return ctx;
}

[[nodiscard]] Result<DecompressionContext> make_decompression_context() {
  DecompressionContext ctx(ZSTD_createDCtx());
  if (!ctx) return fail("zstd context");
  return ctx;
}

// Decompresses every frame of `frame` in one call into a buffer of `capacity` bytes,
// trimmed to what was produced. Output that would exceed the capacity is a zstd
// error, so a lying frame can never write past the buffer.
[[nodiscard]] Result<ByteVector> decompress_bounded(ZSTD_DCtx* ctx, Bytes frame, std::size_t capacity) {
  ByteVector out(capacity);
  const std::size_t produced =
      KELP_TRY(zstd_check(ZSTD_decompressDCtx(ctx, out.data(), out.size(), frame.data(), frame.size())));
  out.resize(produced);
  return out;
}

// The content size a frame declares, when it declares one and can be read.
[[nodiscard]] std::optional<std::uint64_t> declared_content_size(Bytes frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // zstd reports both cases as values at the top of the 64-bit range, which would otherwise pass
  // for a size.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

[[nodiscard]] std::string pack_message(std::uint32_t p, const char* what) { return "pack " + std::to_string(p) + what; }

[[nodiscard]] Result<PackContent> decode_plain_frame(Bytes frame, std::uint32_t p, std::uint32_t raw_len) {
  const auto declared = declared_content_size(frame);
  // A frame that declares no size is still accepted here. A contradicting size is turned away
  // before a buffer of `raw_len` bytes is allocated.
  if (declared && *declared != raw_len) return fail(pack_message(p, " corrupt"));
  const DecompressionContext ctx = KELP_TRY(make_decompression_context().context(pack_message(p, " corrupt")));
  ByteVector content = KELP_TRY(decompress_bounded(ctx.get(), frame, raw_len).context(pack_message(p, " corrupt")));
  // The capacity already stops longer output, so this catches content that came out short.
  if (content.size() != raw_len) return fail(pack_message(p, " wrong length"));
  return PackContent::owned(std::move(content));
}

[[nodiscard]] Result<PackContent> decode_dependent_frame(Bytes frame, std::uint32_t p, std::uint32_t raw_len,
                                                         std::optional<Bytes> reference) {
  // The decoder has no other way to size a frame that reaches into another pack, so
  // the writer always records the size and a frame without it is damaged.
  const auto declared = declared_content_size(frame);
  // Checked before the reference, so a damaged frame is reported as corrupt even when no reference
  // was supplied.
  if (!declared || *declared != raw_len) return fail(pack_message(p, " corrupt"));
  if (!reference) return fail(pack_message(p, ": reference pack not supplied"));
  ByteVector content =
      KELP_TRY(decompress_with_prefix(frame, *reference, raw_len).context(pack_message(p, " corrupt")));
  return PackContent::owned(std::move(content));
}

// Each listed chunk must lie inside `content`, since `subspan` does not check. x86 BCJ rewrites
// branch targets relative to a position, so both directions must pass the same `chunk.position` or
// the bytes do not come back.
void run_pack_filters(const archive::PackLayout& layout, std::span<std::uint8_t> content, BcjDirection direction) {
  for (const archive::FilteredChunk& chunk : layout.filtered) {
    bcj_x86(content.subspan(chunk.offset, chunk.length), chunk.position, direction);
  }
}

}  // namespace

unsigned window_log_for(std::uint64_t n) {
  // The limit is tested before the shift, so a huge `n` ends at 27. One byte over 1 MiB gives 21,
  // as 2^20 falls one short.
  unsigned log = MIN_WINDOW_LOG;
  while (log < MAX_WINDOW_LOG && (std::uint64_t{1} << log) < n) ++log;
  return log;
}

// ---- LevelCompressors -------------------------------------------------------------

struct LevelCompressors::Impl {
  // Rarely more than two levels per thread, so a list beats a map.
  std::vector<std::pair<int, CompressionContext>> contexts;

  [[nodiscard]] Result<ZSTD_CCtx*> context_for(int level) {
    const auto found = std::ranges::find(contexts, level, &std::pair<int, CompressionContext>::first);
    if (found != contexts.end()) return found->second.get();
    CompressionContext ctx = KELP_TRY(make_level_context(level));
    // The returned pointer names the zstd object, not the vector element, so it stays good when
    // the vector grows and moves its entries.
    return contexts.emplace_back(level, std::move(ctx)).second.get();
  }
};

LevelCompressors::LevelCompressors() : impl_(std::make_unique<Impl>()) {}
LevelCompressors::~LevelCompressors() = default;

Result<void> LevelCompressors::compress(int level, Bytes input, ByteVector& out) {
  ZSTD_CCtx* ctx = KELP_TRY(impl_->context_for(level));
  if (level >= WINDOW_FOLLOWS_INPUT_LEVEL) {
    const auto window_log = static_cast<int>(window_log_for(input.size()));
    // Set again for each input because the context would otherwise keep the window of the previous
    // one.
    KELP_TRY(zstd_check(ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window_log)));
  }
  // With zstd's bound as capacity, a frame cannot fail for lack of room, even when the input does
  // not shrink. After an error `out` keeps this size and its bytes mean nothing.
  out.resize(ZSTD_compressBound(input.size()));
  const std::size_t frame_len =
      KELP_TRY(zstd_check(ZSTD_compress2(ctx, out.data(), out.size(), input.data(), input.size())));
  out.resize(frame_len);
  return {};
}

LevelCompressors& thread_compressors() {
  // The contexts live until the thread ends; the reference must not be passed to another thread.
  thread_local LevelCompressors compressors;
  return compressors;
}

// ---- Encoding ---------------------------------------------------------------------

Result<bool> looks_incompressible(Bytes content) {
  // Samples go to a buffer of their own, so the caller's output stays untouched.
  thread_local ByteVector scratch;
  // The samples are spread evenly: 1 MiB gives a step of 32768 bytes, of which the first 8192 are
  // tried.
  const std::size_t step = content.size() / PROBE_SAMPLES;
  for (std::size_t k = 0; k < PROBE_SAMPLES; ++k) {
    // Samples of a pack of 1 MiB or more are always whole; the bound only keeps a
    // smaller pack's samples inside it.
    const Bytes sample = content.subspan(k * step).first(std::min(PROBE_SAMPLE_LEN, content.size() - k * step));
    KELP_TRY(thread_compressors().compress(PROBE_LEVEL, sample, scratch));
    // One sample that shrinks settles the answer and skips the rest. For 8192 bytes the limit is
    // 7946: 794600 is within 794624, while 7947 gives 794700.
    if (scratch.size() * 100 <= sample.size() * PROBE_SHRINK_PERCENT) return false;
  }
  return true;
}

Result<PlainPackForm> compress_plain_pack(Bytes content, int level, ByteVector& out) {
  if (content.size() >= PROBE_MIN_PACK) {
    const bool incompressible = KELP_TRY(looks_incompressible(content));
    if (incompressible) return PlainPackForm::StorePlain;
  }
  KELP_TRY(thread_compressors().compress(level, content, out));
  // Equal length counts as no gain. Empty content also ends here, since even an empty frame has a
  // header.
  if (out.size() >= content.size()) {
    out.clear();
    return PlainPackForm::StorePlain;
  }
  return PlainPackForm::Frame;
}

Result<bool> compress_dependent_pack(Bytes content, Bytes reference, int level, ByteVector& out) {
  // A context of its own keeps the long-distance matching and window settings off the thread's
  // shared contexts, where they would stick for later plain packs.
  const CompressionContext ctx(ZSTD_createCCtx());
  if (!ctx) return fail("zstd context");
  const auto set = [&](ZSTD_cParameter parameter, int value) {
    return zstd_check(ZSTD_CCtx_setParameter(ctx.get(), parameter, value));
  };
  KELP_TRY(set(ZSTD_c_compressionLevel, level));
  if (level == LAZY2_LEVEL) KELP_TRY(set(ZSTD_c_strategy, ZSTD_lazy2));
  // The window spans both inputs so that matches can reach back to the start of the reference: 16
  // MiB against 16 MiB gives 25. Totals above 128 MiB exceed the cap of 27, and the earliest
  // reference bytes then fall out of reach.
  KELP_TRY(set(ZSTD_c_windowLog, static_cast<int>(window_log_for(std::uint64_t{reference.size()} + content.size()))));
  KELP_TRY(set(ZSTD_c_contentSizeFlag, 1));
  KELP_TRY(set(ZSTD_c_enableLongDistanceMatching, 1));
  KELP_TRY(set(ZSTD_c_ldmMinMatch, LDM_MIN_MATCH));
  // Together with the content size flag this puts the size in the frame header, without which
  // `decode_dependent_frame` rejects the frame.
  KELP_TRY(zstd_check(ZSTD_CCtx_setPledgedSrcSize(ctx.get(), content.size())));
  // zstd refers to the prefix without copying it and uses it for the next frame only, so
  // `reference` must stay alive through the compression below.
  KELP_TRY(zstd_check(ZSTD_CCtx_refPrefix(ctx.get(), reference.data(), reference.size())));
  out.resize(ZSTD_compressBound(content.size()));
  const std::size_t frame_len =
      KELP_TRY(zstd_check(ZSTD_compress2(ctx.get(), out.data(), out.size(), content.data(), content.size())));
  out.resize(frame_len);
  // Kept only when it pays, and only when it provably decodes back.
  if (frame_len * 100 >= content.size() * DEPENDENT_SHRINK_PERCENT) return false;
  const auto decoded = decompress_with_prefix(out, reference, content.size());
  // A decoding error counts as false rather than as a failure, so the caller can fall back to a
  // plain pack.
  return decoded && std::ranges::equal(*decoded, content);
}

// ---- Decoding ---------------------------------------------------------------------

PackContent::PackContent(PackContent&& other) noexcept
    : owned_(std::move(other.owned_)), view_(std::exchange(other.view_, {})) {}

PackContent& PackContent::operator=(PackContent&& other) noexcept {
  owned_ = std::move(other.owned_);
  // The moved vector keeps its buffer, so the view still fits it. Emptying the source's view stops
  // it from pointing at bytes it no longer holds.
  view_ = std::exchange(other.view_, {});
  return *this;
}

PackContent PackContent::borrowed(Bytes bytes) {
  PackContent content;
  content.view_ = bytes;
  return content;
}

PackContent PackContent::owned(ByteVector bytes) {
  PackContent content;
  content.owned_ = std::move(bytes);
  // Set after the move, so that the view points at the buffer this object holds; `is_owned`
  // compares exactly these two pointers.
  content.view_ = content.owned_;
  return content;
}

std::span<std::uint8_t> PackContent::make_mutable() {
  if (!is_owned()) {
    owned_.assign(view_.begin(), view_.end());
    // Without this the content would still count as borrowed, and `bytes` would not show changes
    // made through the returned span.
    view_ = owned_;
  }
  return owned_;
}

ByteVector PackContent::release() && {
  if (!is_owned()) owned_.assign(view_.begin(), view_.end());
  // Cleared before the buffer leaves, so no view remains on bytes that now belong to the caller.
  view_ = {};
  return std::move(owned_);
}

Result<ByteVector> decompress_with_prefix(Bytes frame, Bytes prefix, std::size_t n) {
  const DecompressionContext ctx = KELP_TRY(make_decompression_context());
  // The prefix must be the same bytes the frame was compressed against. It is only referenced, so
  // it has to outlive the decoding.
  KELP_TRY(zstd_check(ZSTD_DCtx_refPrefix(ctx.get(), prefix.data(), prefix.size())));
  ByteVector out = KELP_TRY(decompress_bounded(ctx.get(), frame, n));
  if (out.size() != n) return fail("wrong length");
  return out;
}

Result<PackContent> decode_pack(Bytes stored, const archive::PackLayout& layout, std::optional<Bytes> reference) {
  // The result is a view of `stored`, which must outlive it; the frame paths return buffers of
  // their own.
  if (layout.entry.raw) return PackContent::borrowed(stored);
  if (!layout.reference) return decode_plain_frame(stored, layout.number, layout.entry.raw_len);
  return decode_dependent_frame(stored, layout.number, layout.entry.raw_len, reference);
}

PackContent unfilter_pack(const archive::PackLayout& layout, PackContent content) {
  // Returning early keeps a borrowed pack borrowed, as `make_mutable` would copy it.
  if (layout.filtered.empty()) return content;
  run_pack_filters(layout, content.make_mutable(), BcjDirection::Decode);
  return content;
}

PackContent refilter_pack(const archive::PackLayout& layout, Bytes plain_content) {
  PackContent content = PackContent::owned(ByteVector(plain_content.begin(), plain_content.end()));
  run_pack_filters(layout, content.make_mutable(), BcjDirection::Encode);
  return content;
}

}  // namespace kelp::packs
