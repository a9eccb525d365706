#include "extract/decode_batch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "extract/carried_chunks.hpp"
#include "extract/pack_cache.hpp"
#include "extract/tasks.hpp"
#include "packs/pack_source.hpp"
#include "support/progress.hpp"

namespace kelp::extract {

// Kept delta chunks are decoded into blocks of this size (or one of a task's own
// size when larger): a few large allocations, in whole huge pages, instead of one
// per chunk.
constexpr std::size_t KEPT_BLOCK_LEN = std::size_t{4} << 20;

// Serves chunks from packs outside the batch (neighbours of delta bases, bases of
// deltas decoded again while writing). Created at its first use; its lock is held
// across the lookup, a decode on a miss and the copy of the chunk, so that no
// chunk view outlives an eviction.
class FallbackCache {
 public:
  static constexpr packs::CachePolicy POLICY{.packs = FALLBACK_CACHE_PACKS, .references = REFERENCE_QUEUE_LEN};

  explicit FallbackCache(const archive::Archive& archive) : archive_(archive) {}

  [[nodiscard]] Result<ChunkData> copy_chunk(std::uint32_t c) {
    const std::lock_guard lock(mutex_);
    if (!packs_) packs_.emplace(archive_, POLICY);
    const auto pack = KELP_TRY(packs_->get(archive_.chunks[c].pack));
    const Bytes bytes = KELP_TRY(stored_chunk(archive_, c, pack->bytes()));
    return ChunkData::owned(ByteVector(bytes.begin(), bytes.end()));
  }

 private:
  const archive::Archive& archive_;
  std::mutex mutex_;
  std::optional<packs::PackSource> packs_;
};

// ---- DecodedBatch -------------------------------------------------------------------

DecodedBatch::DecodedBatch(const archive::Archive& archive, Batch range)
    : archive_(&archive),
      range_(range),
      first_chunk_(archive.pack_first_chunk[range.first]),
      end_chunk_(archive.pack_first_chunk[range.end]),
      packs_(range.end - range.first),
      fallback_(std::make_unique<FallbackCache>(archive)) {}

DecodedBatch::DecodedBatch(DecodedBatch&&) noexcept = default;
DecodedBatch& DecodedBatch::operator=(DecodedBatch&&) noexcept = default;
DecodedBatch::~DecodedBatch() = default;

const packs::PackContent* DecodedBatch::pack(std::uint32_t p) const {
  if (!range_.holds(p) || !packs_[p - range_.first]) return nullptr;
  return &*packs_[p - range_.first];
}

Result<Bytes> DecodedBatch::stored_run(std::uint32_t first, std::uint32_t end) const {
  const archive::ChunkRef& front = archive_->chunks[first];
  const archive::ChunkRef& back = archive_->chunks[end - 1];
  const packs::PackContent* content = pack(front.pack);
  if (content == nullptr || back.pack != front.pack) return fail("bad chunk");
  const std::uint64_t run_end = std::uint64_t{back.offset} + back.stored_len;
  if (run_end > content->bytes().size()) return fail("bad chunk");
  return content->bytes().subspan(front.offset, static_cast<std::size_t>(run_end - front.offset));
}

Result<ChunkData> DecodedBatch::chunk(std::uint32_t c) const {
  if (!archive_->chunks[c].is_delta()) return ChunkData::view(KELP_TRY(stored_run(c, c + 1)));
  if (const auto slot = delta_slot(c); slot && kept_[*slot]) return ChunkData::view(*kept_[*slot]);
  ByteVector plain(archive_->chunks[c].plain_len);
  KELP_TRY(decode_delta_in_batch(c, nullptr, plain));
  return ChunkData::owned(std::move(plain));
}

Result<ChunkData> DecodedBatch::dictionary_chunk(std::uint32_t c, const HeldPack* held) const {
  if (c >= archive_->chunk_count()) return fail("bad chunk id");
  const std::uint32_t p = archive_->chunks[c].pack;
  if (const packs::PackContent* content = pack(p))
    return ChunkData::view(KELP_TRY(stored_chunk(*archive_, c, content->bytes())));
  if (carried_ != nullptr) {
    if (const std::optional<Bytes> bytes = carried_->find(c)) return ChunkData::view(*bytes);
  }
  if (held != nullptr && held->pack == p) return ChunkData::view(KELP_TRY(stored_chunk(*archive_, c, held->content.bytes())));
  return fallback_->copy_chunk(c);
}

Result<void> DecodedBatch::decode_delta_in_batch(std::uint32_t c, const HeldPack* held,
                                                 std::span<std::uint8_t> plain) const {
  const Bytes frame = KELP_TRY(stored_run(c, c + 1));
  ZSTD_DCtx* ctx = KELP_TRY(thread_delta_context());
  const DictionaryLookup lookup = [&](std::uint32_t d) { return dictionary_chunk(d, held); };
  return decode_delta_chunk(*archive_, c, frame, ctx, lookup, plain);
}

std::optional<std::size_t> DecodedBatch::delta_slot(std::uint32_t c) const {
  const auto found = std::ranges::lower_bound(delta_chunks_, c);
  if (found == delta_chunks_.end() || *found != c) return std::nullopt;
  return static_cast<std::size_t>(found - delta_chunks_.begin());
}

// ---- Decoding ----------------------------------------------------------------------

// The steps of `decode_batch`, each one parallel and finished before the next.
class BatchDecoder {
 public:
  BatchDecoder(const archive::Archive& archive, Batch batch, const DecodeSettings& settings)
      : archive_(archive), source_(archive), settings_(settings), out_(archive, batch) {
    out_.carried_ = settings.carried;
  }

  [[nodiscard]] Result<DecodedBatch> run() && {
    mark_references_in_batch();
    KELP_TRY(decode_outer_references());
    KELP_TRY(decode_packs(/*dependent=*/false));
    KELP_TRY(decode_packs(/*dependent=*/true));
    KELP_TRY(finish_references());
    KELP_TRY(decode_deltas());
    return std::move(out_);
  }

 private:
  // A run of delta chunks decoded by one task; remote tasks first decode the pack
  // that holds their bases.
  struct DeltaTask {
    std::span<const std::size_t> slots;
    std::uint32_t base_pack = archive::NONE;
  };

  [[nodiscard]] bool needed(std::uint32_t p) const { return pack_needed(settings_.needed, p); }
  [[nodiscard]] Batch range() const { return out_.range(); }
  [[nodiscard]] bool referenced_in_batch(std::uint32_t p) const { return referenced_[p - range().first]; }

  // The packs of the batch that a needed dependent pack of the batch is compressed
  // against: they stay filtered until the dependent packs are decoded.
  void mark_references_in_batch() {
    referenced_.assign(range().end - range().first, false);
    for (std::uint32_t p = range().first; p < range().end; ++p) {
      const std::uint32_t r = archive_.references[p];
      if (needed(p) && r != archive::NONE && range().holds(r)) referenced_[r - range().first] = true;
    }
  }

  // Dependent packs of the batch are compressed against references that may lie
  // in earlier batches; those are decoded again here, filters kept.
  Result<void> decode_outer_references() {
    for (std::uint32_t p = range().first; p < range().end; ++p) {
      const std::uint32_t r = archive_.references[p];
      if (needed(p) && r != archive::NONE && r < range().first) outer_.push_back(r);
    }
    std::ranges::sort(outer_);
    const auto [last, end] = std::ranges::unique(outer_);
    outer_.erase(last, end);
    outer_content_.resize(outer_.size());
    return run_parallel(outer_.size(), [&](std::size_t i) -> Result<void> {
      outer_content_[i] = KELP_TRY(decode_filtered(outer_[i]));
      return {};
    });
  }

  // Pack `r`, which has no reference, decoded with its filters kept: the form its
  // dependants were compressed against.
  [[nodiscard]] Result<packs::PackContent> decode_filtered(std::uint32_t r) const {
    return source_.read(r, packs::PackForm::Filtered);
  }

  [[nodiscard]] std::optional<Bytes> outer_reference(std::uint32_t r) const {
    const auto found = std::ranges::lower_bound(outer_, r);
    if (found == outer_.end() || *found != r) return std::nullopt;
    return outer_content_[static_cast<std::size_t>(found - outer_.begin())].bytes();
  }

  // The content a dependent pack of the batch was compressed against, while the
  // batch's packs without reference are still filtered. The batch plan puts every
  // reference a needed pack has in the batch or among its outer references.
  [[nodiscard]] Result<Bytes> reference_while_filtered(std::uint32_t r) const {
    const std::optional<Bytes> content =
        r < range().first ? outer_reference(r) : (out_.pack(r) ? std::optional(out_.pack(r)->bytes()) : std::nullopt);
    if (!content) return fail("reference pack " + std::to_string(r) + " not decoded");
    return *content;
  }

  // Packs without reference first, then the dependent packs, decoded against them.
  // A pack is unfiltered and hashed by the task that decoded it, while its bytes
  // are still in the cache, unless a dependent pack needs it filtered.
  Result<void> decode_packs(bool dependent) {
    std::vector<std::uint32_t> packs;
    for (std::uint32_t p = range().first; p < range().end; ++p) {
      if (needed(p) && (archive_.references[p] != archive::NONE) == dependent) packs.push_back(p);
    }
    // Each task fills its own slot; the references read by the dependent pass were
    // all written by the pass before it.
    std::vector<std::optional<packs::PackContent>> decoded(packs.size());
    const packs::ReferenceLookup lookup = [&](std::uint32_t r) { return reference_while_filtered(r); };
    const auto decode_one = [&](std::size_t i) -> Result<void> {
      const packs::PackForm form = referenced_in_batch(packs[i]) ? packs::PackForm::Filtered : packs::PackForm::Plain;
      packs::PackContent content = KELP_TRY(source_.read(packs[i], form, lookup));
      if (form == packs::PackForm::Plain) KELP_TRY(hash_chunks(packs[i], content.bytes()));
      decoded[i] = std::move(content);
      if (settings_.counts_packs) progress::advance(archive_.index.packs[packs[i]].raw_len);
      return {};
    };
    KELP_TRY(run_parallel(packs.size(), decode_one));
    for (std::size_t i = 0; i < packs.size(); ++i) out_.packs_[packs[i] - range().first] = std::move(decoded[i]);
    return {};
  }

  // Unfilters and hashes the packs that were kept filtered for their dependants.
  Result<void> finish_references() {
    std::vector<std::uint32_t> references;
    for (std::uint32_t p = range().first; p < range().end; ++p) {
      if (referenced_in_batch(p) && out_.pack(p) != nullptr) references.push_back(p);
    }
    return run_parallel(references.size(), [&](std::size_t i) -> Result<void> {
      const std::uint32_t p = references[i];
      std::optional<packs::PackContent>& content = out_.packs_[p - range().first];
      content = source_.to_plain(p, std::move(*content));
      return hash_chunks(p, content->bytes());
    });
  }

  // Takes the digests of the non-delta chunks of pack `p`, decoded and unfiltered
  // as `content`, when verifying.
  Result<void> hash_chunks(std::uint32_t p, Bytes content) const {
    if (settings_.digests.empty()) return {};
    std::vector<std::uint32_t> plain_chunks;
    std::vector<Bytes> plain;
    for (std::uint32_t c = archive_.pack_first_chunk[p]; c < archive_.pack_first_chunk[p + 1]; ++c) {
      if (archive_.chunks[c].is_delta()) continue;
      plain_chunks.push_back(c);
      plain.push_back(KELP_TRY(stored_chunk(archive_, c, content)));
    }
    std::vector<Digest> digests(plain.size());
    blake3_each(plain, digests);
    for (std::size_t k = 0; k < plain_chunks.size(); ++k) settings_.digests[plain_chunks[k]] = digests[k];
    return {};
  }

  // The batch's delta chunks (only the needed ones), ascending.
  [[nodiscard]] std::vector<std::uint32_t> batch_delta_chunks() const {
    const std::vector<archive::DeltaEntry>& deltas = archive_.index.deltas;
    auto entry = std::ranges::lower_bound(deltas, out_.first_chunk(), {}, &archive::DeltaEntry::chunk);
    std::vector<std::uint32_t> chunks;
    for (; entry != deltas.end() && entry->chunk < out_.end_chunk(); ++entry) {
      if (chunk_needed(settings_.needed, entry->chunk)) chunks.push_back(entry->chunk);
    }
    return chunks;
  }

  [[nodiscard]] std::uint32_t base_pack(std::size_t slot) const {
    return archive_.chunks[archive_.chunks[out_.delta_chunks_[slot]].base].pack;
  }

  // Whether the delta chunk in `slot` has its base decoded in this batch, or its
  // whole dictionary at hand from it and the carried chunks.
  [[nodiscard]] bool is_local(std::size_t slot) const {
    if (out_.pack(base_pack(slot)) != nullptr) return true;
    return settings_.carried != nullptr && settings_.carried->has_dictionary(out_.delta_chunks_[slot], out_);
  }

  // Local deltas go in tasks of a few chunks; remote ones in one task per base
  // pack, so that pack is decoded once.
  [[nodiscard]] std::vector<DeltaTask> plan_delta_tasks(std::vector<std::size_t>& local,
                                                       std::vector<std::size_t>& remote) const {
    for (std::size_t slot = 0; slot < out_.delta_chunks_.size(); ++slot) {
      (is_local(slot) ? local : remote).push_back(slot);
    }
    std::ranges::stable_sort(remote, {}, [&](std::size_t slot) { return base_pack(slot); });
    std::vector<DeltaTask> tasks;
    for (std::size_t at = 0; at < local.size(); at += LOCAL_DELTA_TASK_LEN) {
      tasks.push_back({std::span<const std::size_t>(local).subspan(at, std::min(LOCAL_DELTA_TASK_LEN, local.size() - at))});
    }
    for (std::size_t at = 0; at < remote.size();) {
      std::size_t end = at + 1;
      while (end < remote.size() && base_pack(remote[end]) == base_pack(remote[at])) ++end;
      tasks.push_back({std::span<const std::size_t>(remote).subspan(at, end - at), base_pack(remote[at])});
      at = end;
    }
    return tasks;
  }

  Result<void> decode_deltas() {
    out_.delta_chunks_ = batch_delta_chunks();
    out_.kept_.resize(out_.delta_chunks_.size());
    std::vector<std::size_t> local;
    std::vector<std::size_t> remote;
    const std::vector<DeltaTask> tasks = plan_delta_tasks(local, remote);
    return run_parallel(tasks.size(), [&](std::size_t i) { return run_delta_task(tasks[i]); });
  }

  Result<void> run_delta_task(const DeltaTask& task) {
    std::optional<HeldPack> held;
    if (task.base_pack != archive::NONE) held = HeldPack{task.base_pack, KELP_TRY(decode_held_pack(task.base_pack))};
    // The task counts its chunks against the keep limit before decoding them, so
    // that the kept ones are decoded straight into one stretch of the kept blocks.
    std::vector<bool> keep(task.slots.size());
    std::size_t kept_len = 0;
    for (std::size_t i = 0; i < task.slots.size(); ++i) {
      const std::uint64_t len = plain_len(task.slots[i]);
      keep[i] = kept_total_.fetch_add(len) + len <= settings_.keep_limit;
      if (keep[i]) kept_len += static_cast<std::size_t>(len);
    }
    std::span<std::uint8_t> kept_space = kept_len == 0 ? std::span<std::uint8_t>() : take_kept_space(kept_len);
    thread_local ByteVector scratch;  // for chunks only hashed
    for (std::size_t i = 0; i < task.slots.size(); ++i) {
      const std::size_t slot = task.slots[i];
      const std::uint32_t c = out_.delta_chunks_[slot];
      const auto len = static_cast<std::size_t>(plain_len(slot));
      if (!keep[i]) scratch.resize(len);
      const std::span<std::uint8_t> plain = keep[i] ? kept_space.first(len) : std::span<std::uint8_t>(scratch);
      KELP_TRY(out_.decode_delta_in_batch(c, held ? &*held : nullptr, plain));
      if (!settings_.digests.empty()) settings_.digests[c] = blake3(plain);
      if (keep[i]) {
        out_.kept_[slot] = plain;
        kept_space = kept_space.subspan(len);
      }
    }
    return {};
  }

  [[nodiscard]] std::uint64_t plain_len(std::size_t slot) const {
    return archive_.chunks[out_.delta_chunks_[slot]].plain_len;
  }

  // `n` bytes (n > 0) for kept chunks, from the batch's kept blocks: the newest
  // block when they fit in its rest, else a new block.
  std::span<std::uint8_t> take_kept_space(std::size_t n) {
    const std::lock_guard lock(kept_mutex_);
    std::vector<ByteVector>& blocks = out_.kept_blocks_;
    if (blocks.empty() || blocks.back().size() - kept_block_used_ < n) {
      blocks.emplace_back(std::max(KEPT_BLOCK_LEN, n));
      kept_block_used_ = 0;
    }
    const std::span<std::uint8_t> space(blocks.back().data() + kept_block_used_, n);
    kept_block_used_ += n;
    return space;
  }

  // A pack outside the batch holding delta bases, in plain form. Bases come from
  // earlier chunks, so a base pack before the batch has its reference before the
  // batch too: one of the outer references, or decoded here.
  [[nodiscard]] Result<packs::PackContent> decode_held_pack(std::uint32_t q) const {
    std::optional<packs::PackContent> decoded_reference;
    const auto lookup = [&](std::uint32_t r) -> Result<Bytes> {
      if (const auto outer = outer_reference(r)) return *outer;
      decoded_reference = KELP_TRY(decode_filtered(r));
      return decoded_reference->bytes();
    };
    return source_.read(q, packs::PackForm::Plain, lookup);
  }

  const archive::Archive& archive_;
  const packs::PackSource source_;  // keeps nothing: the batch holds what it decoded
  const DecodeSettings& settings_;
  DecodedBatch out_;
  std::vector<std::uint32_t> outer_;  // ascending
  std::vector<packs::PackContent> outer_content_;
  std::vector<bool> referenced_;  // by pack number - range.first
  std::atomic<std::uint64_t> kept_total_{0};
  std::mutex kept_mutex_;
  std::size_t kept_block_used_ = 0;  // bytes handed out from the newest kept block
};

Result<DecodedBatch> decode_batch(const archive::Archive& archive, Batch batch, const DecodeSettings& settings) {
  return BatchDecoder(archive, batch, settings).run();
}

}  // namespace kelp::extract
