/*
 * The constructor settles, before anything is decoded, which dictionary chunks are worth holding
 * and gives each a fixed place in one buffer. `take_from` then fills those places from a decoded
 * batch, and `find` and `has_dictionary` answer from them for later batches. One slot number ties
 * `chunks_`, `offsets_` and `taken_` together, and the ascending `chunks_` lets lookups use binary
 * search. A batch's chunks must be taken before a later batch asks for them.
 */
#include "extract/carried_chunks.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "extract/chunk_reader.hpp"
#include "extract/decode_batch.hpp"

namespace kelp::extract {

CarriedChunks::CarriedChunks(const archive::Archive& archive, std::span<const Batch> batches, std::uint64_t budget)
    : archive_(&archive) {
  if (batches.size() < 2) return;
  const std::vector<std::uint32_t> batch_of = batch_table(archive, batches);
  const auto batch_of_chunk = [&](std::uint32_t c) { return batch_of[archive.chunks[c].pack]; };
  std::vector<bool> chosen(archive.chunk_count(), false);
  std::uint64_t total = 0;
  for (const archive::DeltaEntry& delta : archive.index.deltas) {
    const std::uint32_t own = batch_of_chunk(delta.chunk);
    std::array<std::uint32_t, 3> wanted{};
    std::size_t count = 0;
    std::uint64_t extra = 0;
    // A dictionary chunk of a later batch is not decoded yet when the delta is.
    for (const std::uint32_t d : archive.chunks[delta.chunk].dictionary()) {
      // A chunk already chosen for an earlier delta adds nothing to the cost here.
      if (chosen[d] || batch_of_chunk(d) >= own) continue;
      wanted[count++] = d;
      extra += archive.chunks[d].plain_len;
    }
    // Too dear a delta is skipped, not the end of the search: with a budget of 100 and 70 spent, a
    // delta needing 40 is passed over, yet a later one needing 20 still fits.
    if (count == 0 || total + extra > budget) continue;
    for (std::size_t i = 0; i < count; ++i) chosen[wanted[i]] = true;
    total += extra;
  }
  std::uint64_t offset = 0;
  for (std::uint32_t c = 0; c < archive.chunk_count(); ++c) {
    if (!chosen[c]) continue;
    chunks_.push_back(c);
    offsets_.push_back(offset);
    offset += archive.chunks[c].plain_len;
  }
  // Sized once and never resized afterwards, so filling more slots does not move the bytes `find`
  // has handed out.
  content_.resize(static_cast<std::size_t>(total));
  taken_.assign(chunks_.size(), false);
}

Result<void> CarriedChunks::take_from(const DecodedBatch& batch) {
  auto at = std::ranges::lower_bound(chunks_, batch.first_chunk());
  for (; at != chunks_.end() && *at < batch.end_chunk(); ++at) {
    const std::uint32_t c = *at;
    const packs::PackContent* pack = batch.pack(archive_->chunks[c].pack);
    if (pack == nullptr) continue;
    const Bytes bytes = KELP_TRY(stored_chunk(*archive_, c, pack->bytes()));
    const auto slot = static_cast<std::size_t>(at - chunks_.begin());
    std::memcpy(content_.data() + offsets_[slot], bytes.data(), bytes.size());
    taken_[slot] = true;
  }
  return {};
}

std::optional<Bytes> CarriedChunks::find(std::uint32_t c) const {
  const auto at = std::ranges::lower_bound(chunks_, c);
  if (at == chunks_.end() || *at != c) return std::nullopt;
  const auto slot = static_cast<std::size_t>(at - chunks_.begin());
  // Being chosen is not enough: the slot holds no content until its pack's batch was taken.
  if (!taken_[slot]) return std::nullopt;
  return Bytes(content_).subspan(static_cast<std::size_t>(offsets_[slot]), archive_->chunks[c].plain_len);
}

bool CarriedChunks::has_dictionary(std::uint32_t c, const DecodedBatch& batch) const {
  return std::ranges::all_of(archive_->chunks[c].dictionary(), [&](std::uint32_t d) {
    return batch.pack(archive_->chunks[d].pack) != nullptr || find(d).has_value();
  });
}

}  // namespace kelp::extract
