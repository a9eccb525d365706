#include "create/chunk_encode.hpp"

#include <cstring>
#include <utility>

#include "packs/bcj.hpp"
#include "support/pool.hpp"

namespace kelp::create {
namespace {

// Below this many bytes of new content, task start-up costs more than the pool saves.
constexpr std::size_t PARALLEL_ANALYSIS_BYTES = 256u << 10;

// Shorter chunks hold no whole branch instruction.
constexpr std::size_t BCJ_MIN_CHUNK = 5;

// From this size on, a content sizes the delta index for its chunks ahead.
constexpr std::uint64_t EXPECT_BYTES = 64u << 20;
constexpr std::size_t DWARFS = 8;

void hash_pieces(std::span<NewChunk> group, bool parallel) {
  // Piece hashes are cut over runs of chunks that lie back to back in the input, so
  // pieces cross chunk borders the way shifted content does.
  std::vector<std::size_t> run_starts;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const bool continues = i > 0 && i - run_starts.back() < delta::PIECE_RUN_MAX_CHUNKS &&
                           group[i - 1].plain.data() + group[i - 1].plain.size() == group[i].plain.data();
    if (!continues) run_starts.push_back(i);
  }
  for_each_index(run_starts.size(), parallel, [&](std::size_t r) {
    const std::size_t begin = run_starts[r];
    const std::size_t end = r + 1 < run_starts.size() ? run_starts[r + 1] : group.size();
    std::vector<Bytes> run;
    for (std::size_t i = begin; i < end; ++i) run.push_back(group[i].plain);
    auto hashes = delta::compute_piece_hashes(run);
    for (std::size_t i = begin; i < end; ++i) group[i].piece_hashes = std::move(hashes[i - begin]);
  });
}

}  // namespace

bool NewChunk::verify() {
  if (verified.empty() && !changed) {
    std::memcpy(copy_area, plain.data(), plain.size());
    verified = {copy_area, plain.size()};
    changed = !own_copy && blake3(verified) != *id;
  }
  return !changed;
}

std::vector<NewChunk> new_group(Bytes buffer, std::span<const Piece> pieces, std::span<const Digest> ids,
                                std::span<const std::size_t> new_pieces, bool own_copy, ByteVector& copies) {
  std::size_t total = 0;
  for (const std::size_t i : new_pieces) total += pieces[i].length;
  copies.resize(total);
  std::vector<NewChunk> group(new_pieces.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const Piece& piece = pieces[new_pieces[i]];
    group[i].piece = new_pieces[i];
    group[i].plain = buffer.subspan(piece.offset, piece.length);
    group[i].id = &ids[new_pieces[i]];
    group[i].own_copy = own_copy;
    group[i].copy_area = copies.data() + at;
    at += piece.length;
  }
  return group;
}

bool in_parallel(std::span<const NewChunk> group) {
  std::size_t total = 0;
  for (const NewChunk& chunk : group) total += chunk.plain.size();
  return total >= PARALLEL_ANALYSIS_BYTES;
}

void prepare_group(std::span<NewChunk> group, const CreateSettings& settings, bool filter_code) {
  const bool parallel = in_parallel(group);
  if (settings.delta_max_on) hash_pieces(group, parallel);
  const bool features_on = settings.delta_on || settings.ref_packs_on;
  for_each_index(group.size(), parallel, [&](std::size_t i) {
    NewChunk& chunk = group[i];
    if (features_on) chunk.features = delta::compute_super_features(chunk.plain);
    chunk.code_like = filter_code && chunk.plain.size() >= BCJ_MIN_CHUNK && packs::looks_like_x86(chunk.plain);
    // What is coded or stored must be what was hashed: every stage works on the
    // checked copy, made here rather than by hashing the bytes again in the pack.
    if (!chunk.own_copy) chunk.verify();
  });
}

void encode_filtered(NewChunk& chunk, std::uint64_t file_offset) {
  if (!chunk.verify()) return;
  // Positions wrap at 4 GiB, as the filter's own arithmetic does.
  chunk.filter_position = static_cast<std::uint32_t>(file_offset);
  chunk.filtered.assign(chunk.verified.begin(), chunk.verified.end());
  packs::bcj_x86(chunk.filtered, chunk.filter_position, packs::BcjDirection::Encode);
}

DeltaStage::DeltaStage(const CreateSettings& settings, const ChunkTable& table)
    : settings_(settings), table_(table), feature_index_(table, settings.delta_basic_on, settings.feature_memory) {}

void DeltaStage::encode(NewChunk& chunk, std::uint32_t open_pack) const {
  const delta::Candidates candidates =
      find_candidates(feature_index_, piece_index_, chunk.features, chunk.piece_hashes);
  if (candidates.size == 0 || !chunk.verify()) return;
  const delta::BaseSelectionSettings selection{
      .trial = {.accept_percent = settings_.delta_accept_percent, .tight_level = settings_.delta_tight_level},
      .basic = settings_.delta_basic_on};
  chunk.delta = delta::choose_base(table_, chunk.verified, candidates, open_pack, selection);
}

std::size_t DeltaStage::expect(std::uint64_t bytes, std::uint32_t chunk_bytes) {
  const auto chunks = static_cast<std::size_t>(bytes / chunk_bytes);
  // Only a content that dwarfs what is stored so far: a later version of an image
  // stored before is mostly duplicates, and room made for its blocks would stay
  // empty.
  if (bytes < EXPECT_BYTES || chunks < DWARFS * table_.count()) return 0;
  feature_index_.reserve(table_.count() + chunks);
  return chunks;
}

void DeltaStage::learn(std::span<const NewChunk> group) {
  std::vector<std::pair<std::uint32_t, delta::SuperFeatures>> remembered;
  for (const NewChunk& chunk : group) {
    // Only chunks whose content can be read again can serve as bases.
    if (chunk.delta || !table_.chunk(chunk.number).source.exists()) continue;
    piece_index_.insert(chunk.piece_hashes, chunk.number);
    if (chunk.features.valid) remembered.emplace_back(chunk.number, chunk.features);
  }
  feature_index_.insert(remembered);
}

void DeltaStage::learn_earlier(std::span<const std::pair<std::uint32_t, delta::SuperFeatures>> bases) {
  if (!bases.empty()) feature_index_.insert(bases);
}

}  // namespace kelp::create
