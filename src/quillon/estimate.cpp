// Estimation of a stream's compressor from its first piece: block statistics, the
// add policy read off where references point, a race of hashing schemes whose
// counting chains tell how deep each reference lies in their chains, and trial
// replays of the best ranked parameters over the piece's beginning.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quillon/add_policy.hpp"
#include "quillon/hash_schemes.hpp"
#include "quillon/replay.hpp"

namespace kelp::quillon {
namespace {

constexpr std::uint32_t MAX_WINDOW_BITS = 15;
constexpr std::uint32_t WINDOW_MARGIN = 261;  // zlib's lookahead less one: 2^window - 262 is its farthest match
constexpr std::uint32_t MAX_DEPTH = 4096;
constexpr std::uint32_t MAX_CHAIN_LENGTH = 4096;
constexpr std::uint32_t NO_DEPTH = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t NO_COMPRESSION_CAPACITY = 16386;
constexpr std::size_t RING = 65536;
// zlib's lazy levels drop length-3 matches farther than this.
constexpr std::uint32_t ZLIB_TOO_FAR = 4096;
// zlib's greedy levels insert a match's inner positions up to this length.
constexpr std::uint32_t ZLIB_FAST_MAX_INSERT = 6;
// Plain bytes of the first piece over which the best ranked parameters are tried.
constexpr std::size_t TRIAL_PLAIN = 131072;
// Mispredicting one token in this many means no option models the stream.
constexpr std::size_t UNMODELLED = 10;

// Per-position tables are rings of at most RING entries, smaller for a short
// piece so that small streams do not clear tables they never fill.
std::size_t ring_size(std::size_t plain_size) {
  return std::min(RING, std::bit_ceil(std::max<std::size_t>(plain_size, 1)));
}

// What the first piece's blocks show.
struct BlockStats {
  std::size_t blocks = 0;
  std::size_t stored = 0;
  std::size_t fixed = 0;
  std::size_t distance_one_only = 0;
  std::uint32_t most_tokens = 0;
  std::uint64_t references = 0;
  std::uint32_t shortest = 0;
  std::uint32_t farthest = 0;
  std::uint32_t farthest_length3 = 0;
  bool reaches_start = false;
};

BlockStats block_stats(std::span<const ParsedBlock> blocks) {
  BlockStats stats;
  std::uint64_t pos = 0;
  for (const ParsedBlock& block : blocks) {
    ++stats.blocks;
    if (block.type == BlockType::Stored) {
      ++stats.stored;
      pos += block.plain_length;
      continue;
    }
    if (block.type == BlockType::Fixed) ++stats.fixed;
    stats.most_tokens = std::max(stats.most_tokens, static_cast<std::uint32_t>(block.tokens.size()));
    std::uint32_t block_farthest = 0;
    for (const Token& token : block.tokens) {
      if (!token.is_literal()) {
        stats.shortest = stats.references == 0 ? token.length : std::min<std::uint32_t>(stats.shortest, token.length);
        ++stats.references;
        block_farthest = std::max<std::uint32_t>(block_farthest, token.distance);
        if (token.length == 3) stats.farthest_length3 = std::max<std::uint32_t>(stats.farthest_length3, token.distance);
        stats.reaches_start = stats.reaches_start || token.distance == pos;
      }
      pos += token.length;
    }
    stats.farthest = std::max(stats.farthest, block_farthest);
    if (block_farthest == 1) ++stats.distance_one_only;
  }
  return stats;
}

// Calls `on_token(pos, token)` for every token and `on_stored(pos, length)` for every
// stored block, positions counted from the stream's first byte.
template <class OnToken, class OnStored>
void for_each_token(std::span<const ParsedBlock> blocks, OnToken&& on_token, OnStored&& on_stored) {
  std::uint64_t pos = 0;
  for (const ParsedBlock& block : blocks) {
    if (block.type == BlockType::Stored) {
      on_stored(pos, block.plain_length);
      pos += block.plain_length;
      continue;
    }
    for (const Token& token : block.tokens) {
      on_token(pos, token);
      pos += token.length;
    }
  }
}

// The add policy, from which positions of earlier matches references point to:
// only first positions (and none near a 4 KiB boundary) gives tag 3; first and
// slide-point last positions tag 4; inner positions up to the longest match length
// seen there tags 1, 2 or 0.
AddPolicy estimate_add_policy(std::span<const ParsedBlock> blocks, std::size_t plain_size) {
  constexpr std::uint16_t LENGTH_BITS = 0x1FF;
  constexpr std::uint16_t LAST = 0x200;
  constexpr std::uint16_t AT_SLIDE = 0x400;
  const std::size_t ring = ring_size(plain_size);
  std::vector<std::uint16_t> marks(ring, 0);
  std::uint32_t longest = 0;           // M
  std::uint32_t longest_not_last = 0;  // N
  bool beyond_slide_points = false;    // U
  bool tag3_fits = true;               // G3
  for_each_token(
      blocks,
      [&](std::uint64_t pos, Token token) {
        if (!token.is_literal()) {
          if (token.distance <= pos) {
            const std::uint64_t target = pos - token.distance;
            const std::uint16_t mark = marks[target % ring];
            const std::uint32_t length = mark & LENGTH_BITS;
            if (length != 0) {
              longest = std::max(longest, length);
              if ((mark & LAST) == 0) longest_not_last = std::max(longest_not_last, length);
              if ((mark & LAST) == 0 || (mark & AT_SLIDE) == 0) beyond_slide_points = true;
            }
            if (below_4k_boundary(target)) tag3_fits = false;
          }
          if (below_4k_boundary(pos)) tag3_fits = false;
        }
        marks[pos % ring] = 0;
        const std::uint16_t length = token.length;
        for (std::uint64_t q = pos + 1; q + 1 < pos + length; ++q) marks[q % ring] = length;
        if (length > 1) {
          marks[(pos + length - 1) % ring] =
              static_cast<std::uint16_t>(length | LAST | (reaches_slide_point(pos, length) ? AT_SLIDE : 0));
        }
      },
      [&](std::uint64_t pos, std::uint32_t length) {
        for (std::uint64_t q = pos; q < pos + length; ++q) marks[q % ring] = 0;
      });
  if (longest == 0 && tag3_fits) return {3, 0};
  if (!beyond_slide_points) return {4, 0};
  // zlib limits insertion only in its greedy levels, to at most 6: a reference
  // into a longer match means every position entered the chains, even when no
  // reference happened to point into a match of the longest length.
  if (longest_not_last > ZLIB_FAST_MAX_INSERT) return {0, 0};
  if (longest_not_last < longest) return {2, static_cast<std::uint16_t>(longest_not_last)};
  if (longest == MAX_MATCH) return {0, 0};
  return {1, static_cast<std::uint16_t>(longest)};
}

// How one candidate scheme fared.
struct Outcome {
  bool alive = true;
  std::uint32_t depth = 0;  // the largest depth of a reference in its chains
  std::uint32_t farthest_at_depth0 = 0;
  std::uint32_t farthest_deeper = 0;
};

// Replays the first piece's tokens through one candidate: `check(pos, token)`
// before each reference (false drops the candidate), then `insert(q)` for every
// position that enters the chains under `policy`. A position enters only when one
// byte more than the hash reads is present; a match inserting all its positions
// inserts none when its last position lacks that byte.
template <class Candidate>
void replay_candidate(std::span<const ParsedBlock> blocks, std::size_t size, AddPolicy policy, Candidate& candidate) {
  const std::uint64_t needed = Candidate::BYTES + 1;
  const auto present = [&](std::uint64_t q) { return q + needed <= size; };
  const auto insert_one = [&](std::uint64_t q) {
    if (present(q) && !(policy.tag == 3 && below_4k_boundary(q))) candidate.insert(q);
  };
  const auto insert_all = [&](std::uint64_t pos, std::uint32_t length) {
    if (!present(pos + length - 1)) return;
    for (std::uint64_t q = pos; q < pos + length; ++q) candidate.insert(q);
  };
  bool alive = true;
  for_each_token(
      blocks,
      [&](std::uint64_t pos, Token token) {
        if (!alive) return;
        if (token.is_literal()) {
          insert_one(pos);
          return;
        }
        alive = candidate.check(pos, token);
        if (!alive) return;
        const std::uint32_t length = token.length;
        const bool within_limit = length <= policy.limit;
        switch (policy.tag) {
          case 0:
            insert_all(pos, length);
            break;
          case 1:
          case 2:
            if (within_limit) {
              insert_all(pos, length);
            } else {
              insert_one(pos);
              if (policy.tag == 2) insert_one(pos + length - 1);
            }
            break;
          case 4:
            insert_one(pos);
            if (reaches_slide_point(pos, length)) insert_one(pos + length - 1);
            break;
          default:
            insert_one(pos);
            break;
        }
      },
      [&](std::uint64_t pos, std::uint32_t length) {
        if (!alive) return;
        for (std::uint64_t q = pos; q < pos + length; ++q) insert_one(q);
      });
  candidate.outcome.alive = alive;
}

// Counting chains: each position records how many positions its hash value had
// received up to and including it, so the depth of a target in its chain is a
// subtraction. Slots are reused around a ring; a slot that no longer holds the
// target means the target is not in the chain. Within a window of 32768 bytes no
// depth reaches 65536, so 16-bit numbers subtract exactly.
template <class Hash>
struct CountingChains {
  static constexpr unsigned BYTES = Hash::BYTES;

  CountingChains(Hash h, std::span<const std::uint8_t> bytes)
      : hash(h), plain(bytes), ring(ring_size(bytes.size())), per_hash(h.table_size(), 0), counts(ring, 0),
        owners(ring, 0) {}

  void insert(std::uint64_t q) {
    const std::uint16_t number = ++per_hash[hash(plain.data() + q)];
    counts[q % ring] = number;
    owners[q % ring] = static_cast<std::uint32_t>(q + 1);
  }

  // Entries of p's chain more recent than `target`, if the target is in it.
  [[nodiscard]] std::optional<std::uint32_t> depth(std::uint64_t p, std::uint64_t target) const {
    if (owners[target % ring] != static_cast<std::uint32_t>(target + 1)) return std::nullopt;
    return static_cast<std::uint16_t>(per_hash[hash(plain.data() + p)] - counts[target % ring]);
  }

  Hash hash;
  std::span<const std::uint8_t> plain;
  std::size_t ring;
  std::vector<std::uint16_t> per_hash;
  std::vector<std::uint16_t> counts;
  std::vector<std::uint32_t> owners;  // position + 1 whose number a slot holds
};

void record(Outcome& outcome, std::uint32_t depth, std::uint32_t distance) {
  outcome.depth = std::max(outcome.depth, depth);
  std::uint32_t& farthest = depth == 0 ? outcome.farthest_at_depth0 : outcome.farthest_deeper;
  farthest = std::max(farthest, distance);
}

template <class Hash>
struct ChainedCandidate {
  static constexpr unsigned BYTES = Hash::BYTES;
  ChainedCandidate(Hash hash, std::span<const std::uint8_t> plain) : chains(hash, plain) {}

  void insert(std::uint64_t q) { chains.insert(q); }
  bool check(std::uint64_t pos, Token token) {
    if (token.distance > pos) return false;
    const std::optional<std::uint32_t> depth = chains.depth(pos, pos - token.distance);
    if (!depth || *depth >= MAX_DEPTH) return false;
    record(outcome, *depth, token.distance);
    return true;
  }

  CountingChains<Hash> chains;
  Outcome outcome;
};

// Last position per hash, no chain: a reference is a hit when that position is
// its target. It never drops out; it wins only when it almost always hits.
struct TwelveBitCandidate {
  static constexpr unsigned BYTES = hashing::TwelveBitHash::BYTES;
  explicit TwelveBitCandidate(std::span<const std::uint8_t> bytes) : plain(bytes), last(4096, 0) {}

  void insert(std::uint64_t q) { last[hash(plain.data() + q)] = static_cast<std::uint32_t>(q + 1); }
  bool check(std::uint64_t pos, Token token) {
    const std::uint64_t entry = last[hash(plain.data() + pos)];
    if (entry != 0 && pos - (entry - 1) == token.distance) {
      ++hits;
    } else {
      ++misses;
    }
    return true;
  }

  hashing::TwelveBitHash hash;
  std::span<const std::uint8_t> plain;
  std::vector<std::uint32_t> last;  // position + 1
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  Outcome outcome;
};

// The four-byte chain, entered after the last position of the three-byte hash.
struct DualCandidate {
  static constexpr unsigned BYTES = hashing::DualHash::BYTES;
  explicit DualCandidate(std::span<const std::uint8_t> bytes)
      : plain(bytes), chains(hashing::DualHash{}, bytes), last3(hashing::DualHash::short_table_size(), 0) {}

  void insert(std::uint64_t q) {
    chains.insert(q);
    last3[hashing::DualHash::short_hash(plain.data() + q)] = static_cast<std::uint32_t>(q + 1);
  }
  bool check(std::uint64_t pos, Token token) {
    if (token.distance > pos) return false;
    const std::uint64_t entry = last3[hashing::DualHash::short_hash(plain.data() + pos)];
    const std::uint64_t short_distance = entry == 0 ? NO_DEPTH : pos - (entry - 1);
    std::uint32_t depth = 1;
    if (short_distance != token.distance) {
      if (token.length <= 3) return false;
      const std::optional<std::uint32_t> chain_depth = chains.depth(pos, pos - token.distance);
      if (!chain_depth) return false;
      depth = *chain_depth + (short_distance < 32768 ? 1 : 0);
    }
    if (depth >= MAX_DEPTH) return false;
    record(outcome, depth, token.distance);
    return true;
  }

  std::span<const std::uint8_t> plain;
  CountingChains<hashing::DualHash> chains;
  std::vector<std::uint32_t> last3;  // position + 1
  Outcome outcome;
};

struct Candidate {
  HashScheme scheme;
  std::uint16_t mask = 0;
  std::uint32_t shift = 0;
  bool memory_level_shown = false;  // zlib's hash for the memory level the blocks show
};

struct ZlibMemoryLevel {
  std::uint32_t level;
  bool certain;  // a block filled zlib's token buffer of that level exactly
};

// The candidates in order of preference. zlib's hash for the estimated memory
// level joins only when it differs from the two fixed zlib candidates: an equal
// one would tie with the earlier and never win. A first piece without length-3
// references brings the four-byte schemes first, and zlib's after them: zlib's
// filtered strategy makes no reference shorter than 6, and its streams are still
// zlib's.
std::vector<Candidate> candidates(std::uint32_t shortest, ZlibMemoryLevel memory) {
  std::vector<Candidate> list;
  if (shortest > MIN_MATCH) {
    list = {{HashScheme::Multiplicative}, {HashScheme::Golden}, {HashScheme::Crc32c}};
  } else {
    list = {{HashScheme::TwelveBit}};
  }
  list.push_back({HashScheme::Zlib, 0x7FFF, 5});
  list.push_back({HashScheme::Zlib, 0x7FF, 4});
  const auto mask = static_cast<std::uint16_t>(memory.level >= 9 ? 0xFFFF : (1u << (memory.level + 7)) - 1);
  const std::uint32_t shift = (memory.level + 9) / 3;
  const auto same = std::ranges::find_if(list, [&](const Candidate& c) { return c.mask == mask && c.shift == shift; });
  if (same == list.end()) {
    list.push_back({HashScheme::Zlib, mask, shift, memory.certain});
  } else {
    same->memory_level_shown = memory.certain;
  }
  if (shortest <= MIN_MATCH) {
    list.push_back({HashScheme::Dual});
    list.push_back({HashScheme::ThreeTable});
  }
  return list;
}

struct Ranked {
  Outcome outcome;
  std::uint32_t depth = NO_DEPTH;  // the depth the choice compares
};

Ranked run_candidate(const Candidate& candidate, std::span<const ParsedBlock> blocks,
                     std::span<const std::uint8_t> plain, AddPolicy policy) {
  const auto race = [&](auto& runner) {
    replay_candidate(blocks, plain.size(), policy, runner);
    return Ranked{runner.outcome, runner.outcome.alive ? runner.outcome.depth : NO_DEPTH};
  };
  switch (candidate.scheme) {
    case HashScheme::TwelveBit: {
      TwelveBitCandidate runner(plain);
      Ranked ranked = race(runner);
      ranked.depth = runner.misses < runner.hits / 256 ? 0 : NO_DEPTH;
      return ranked;
    }
    case HashScheme::Dual: {
      DualCandidate runner(plain);
      return race(runner);
    }
    default: {
      DeflateParams params;
      params.hash_scheme = candidate.scheme;
      params.hash_mask = candidate.mask;
      params.hash_shift = candidate.shift;
      return hashing::with_hash(params, [&](auto hash) {
        ChainedCandidate<decltype(hash)> runner(hash, plain);
        return race(runner);
      });
    }
  }
}

struct Row {
  std::uint32_t bound;  // serves depths below it
  std::uint32_t nice;
  std::uint16_t good;
  std::uint16_t lazy;
};

// zlib's configuration rows: levels 1-3 (greedy) and 4-9 (lazy).
constexpr std::array<Row, 3> GREEDY_ROWS = {{{4, 8, 0, 0}, {8, 16, 0, 0}, {32, 32, 0, 0}}};
constexpr std::array<Row, 6> LAZY_ROWS = {
    {{16, 16, 4, 4}, {32, 32, 8, 16}, {128, 128, 8, 16}, {256, 128, 8, 32}, {1024, 258, 32, 128}, {4096, 258, 32, 258}}};

std::span<const Row> rows_for(AddPolicy policy) {
  if (policy.tag == 0) return LAZY_ROWS;
  return GREEDY_ROWS;
}

// The index of the row that serves `depth`; rows.size() when none does.
std::size_t row_of(std::span<const Row> rows, std::uint32_t depth) {
  return static_cast<std::size_t>(std::ranges::find_if(rows, [&](const Row& r) { return r.bound > depth; }) -
                                  rows.begin());
}

// The row's settings, its bound as the chain budget: the bound is zlib's own
// max_chain for the level, where depth + 1 only reaches as far as the references
// happened to lie. Past the last row: nice length 258, greedy, depth + 1 steps.
void apply_row(DeflateParams& params, std::size_t row, std::uint32_t depth) {
  const std::span<const Row> rows = rows_for(params.add_policy);
  if (row >= rows.size()) {
    params.max_chain = depth + 1;
    params.nice_length = MAX_MATCH;
    params.good_length = 0;
    params.max_lazy = 0;
    params.matching = Matching::Greedy;
    return;
  }
  params.max_chain = rows[row].bound;
  params.nice_length = rows[row].nice;
  params.good_length = rows[row].good;
  params.max_lazy = rows[row].lazy;
  params.matching = params.add_policy.tag == 0 ? Matching::Lazy : Matching::Greedy;
}

// A candidate that stayed in the race, with the row its depth falls in.
struct Option {
  Candidate candidate;
  Ranked ranked;
  std::size_t row;
};

DeflateParams with_option(DeflateParams params, const Option& option) {
  params.hash_scheme = option.candidate.scheme;
  params.hash_mask = option.candidate.mask;
  params.hash_shift = option.candidate.shift;
  apply_row(params, option.row, option.ranked.depth);
  const Outcome& outcome = option.ranked.outcome;
  const std::uint32_t far_limit = (1u << params.window_bits) - (WINDOW_MARGIN + 1);
  params.far_matches = option.candidate.scheme == HashScheme::TwelveBit ||
                       option.candidate.scheme == HashScheme::Dual || outcome.farthest_at_depth0 > far_limit ||
                       outcome.farthest_deeper >= far_limit;
  // zlib drops length-3 matches farther than 4096 bytes, so a zlib stream may hold
  // one at exactly 4096: that still counts as zlib's.
  params.zlib_compatible = !params.reaches_start && !params.far_matches &&
                           (params.longest_length3_distance <= ZLIB_TOO_FAR || params.add_policy.tag != 0);
  return params;
}

struct Trial {
  std::size_t wrong = 0;  // tokens predicted wrongly
  std::size_t tokens = 0;
};

// How a replay with `params` predicts the tokens of the first TRIAL_PLAIN plain
// bytes, stopping once `enough` were wrong.
Trial try_params(const DeflateParams& params, std::span<const ParsedBlock> blocks, std::span<const std::uint8_t> plain,
                 std::size_t enough) {
  const std::span<const std::uint8_t> prefix = plain.first(std::min(plain.size(), TRIAL_PLAIN));
  ReplayCompressor replay(params);
  replay.append(prefix);
  Trial trial;
  for (const ParsedBlock& block : blocks) {
    replay.start_block();
    if (block.type == BlockType::Stored) {
      if (block.plain_length > replay.remaining()) return trial;
      replay.advance_stored(block.plain_length);
      continue;
    }
    for (const Token& token : block.tokens) {
      if (token.length > replay.remaining() || trial.wrong >= enough) return trial;
      if (replay.propose() != token) ++trial.wrong;
      replay.advance(token);
      ++trial.tokens;
    }
  }
  return trial;
}

// The option whose replay predicts the first piece's beginning best; ties go to
// the earlier. When even the first misses more than one token in UNMODELLED, the
// compressor is none of the options' and trying the others is not worth its time.
DeflateParams best_predicting(std::span<const DeflateParams> options, std::span<const ParsedBlock> blocks,
                              std::span<const std::uint8_t> plain) {
  const Trial first = try_params(options.front(), blocks, plain, std::numeric_limits<std::size_t>::max());
  if (first.wrong * UNMODELLED > first.tokens) return options.front();
  std::size_t best = 0;
  std::size_t fewest = first.wrong;
  for (std::size_t i = 1; i < options.size() && fewest != 0; ++i) {
    const std::size_t wrong = try_params(options[i], blocks, plain, fewest).wrong;
    if (wrong < fewest) {
      fewest = wrong;
      best = i;
    }
  }
  return options[best];
}

std::uint8_t strategy_of(const BlockStats& stats) {
  if (stats.fixed == stats.blocks) return 2;
  if (stats.stored == stats.blocks) return 3;
  return stats.fixed > 0 ? 1 : 0;
}

std::unexpected<DeflateError> no_candidates(std::string message) {
  return deflate_error(ErrorKind::NoCompressionCandidates, std::move(message));
}

}  // namespace

Expected<DeflateParams> estimate(std::span<const ParsedBlock> blocks, std::span<const std::uint8_t> plain) {
  const BlockStats stats = block_stats(blocks);
  DeflateParams params;
  params.strategy = strategy_of(stats);
  if (stats.stored == stats.blocks || stats.references == 0) {
    params.block_capacity = NO_COMPRESSION_CAPACITY;
    params.match_mode = stats.stored == stats.blocks ? 3 : 2;
    params.zlib_compatible = true;
    return params;
  }

  params.window_bits = std::min<std::uint32_t>(std::bit_width(stats.farthest + WINDOW_MARGIN), MAX_WINDOW_BITS);
  const auto token_bits = static_cast<std::uint32_t>(std::bit_width(stats.most_tokens));
  const std::uint32_t memory_level = token_bits < 15 ? std::max<std::uint32_t>(token_bits, 7) - 6 : 9;
  params.block_capacity = static_cast<std::uint16_t>((1u << (memory_level + 6)) - 1);
  const ZlibMemoryLevel memory{memory_level, stats.most_tokens == params.block_capacity};
  params.add_policy = estimate_add_policy(blocks, plain.size());
  params.shortest_length = stats.shortest;
  params.longest_length3_distance = stats.farthest_length3;
  params.reaches_start = stats.reaches_start;

  // The depths alone cannot tell zlib's streams from those of a scheme whose hash
  // merely collides less (the three-table one, zlib's with a finer mask), nor one
  // zlib level from the next when a small stream never reaches deep. So, beyond
  // ranking the candidates, the best ranked ones are tried: each is replayed over
  // the piece's beginning, and the one predicting it best wins. The ranking puts
  // the configuration row first, then zlib's hash for a memory level that a full
  // block shows, then the dual and three-table schemes behind the rest, then the
  // depth and the candidate order.
  const std::span<const Row> rows = rows_for(params.add_policy);
  const auto key = [&](const Option& option) {
    const HashScheme scheme = option.candidate.scheme;
    const bool lookalike = scheme == HashScheme::ThreeTable || scheme == HashScheme::Dual;
    const int preference = option.candidate.memory_level_shown ? 0 : (lookalike ? 2 : 1);
    return std::tuple(option.row, preference, option.ranked.depth);
  };
  std::vector<Option> ranked;
  for (const Candidate& candidate : candidates(stats.shortest, memory)) {
    const Ranked result = run_candidate(candidate, blocks, plain, params.add_policy);
    if (result.outcome.alive) ranked.push_back({candidate, result, row_of(rows, result.depth)});
  }
  std::ranges::stable_sort(ranked, {}, key);
  if (ranked.empty()) return no_candidates("no candidates found");
  const std::uint32_t depth = ranked.front().ranked.depth;
  if (depth > MAX_DEPTH) return no_candidates("no candidate found with reasonable chain length");
  if (depth == MAX_DEPTH) return no_candidates("max_chain_found too large: " + std::to_string(depth));

  params.match_mode = stats.distance_one_only == stats.blocks ? 1 : 0;
  std::vector<DeflateParams> options;
  for (const Option& option : ranked) {
    if (option.ranked.depth < MAX_DEPTH) options.push_back(with_option(params, option));
  }
  // The leader at the higher levels its depth allows: a small stream may never
  // have reached as deep as its compressor would have searched. So is zlib's best
  // ranked hash when another scheme leads: on a small stream a lookalike scheme
  // at zlib's level can predict the beginning as well as zlib's own hash does at a
  // lower one, yet fail to find a reference later.
  const auto add_higher_rows = [&](const Option& option) {
    for (std::size_t row = option.row + 1; row < rows.size(); ++row) {
      Option higher = option;
      higher.row = row;
      options.push_back(with_option(params, higher));
    }
  };
  add_higher_rows(ranked.front());
  const auto zlib = std::ranges::find(ranked, HashScheme::Zlib, [](const Option& option) { return option.candidate.scheme; });
  if (ranked.front().candidate.scheme != HashScheme::Zlib && zlib != ranked.end() && zlib->ranked.depth < MAX_DEPTH) {
    add_higher_rows(*zlib);
  }
  params = best_predicting(options, blocks, plain);
  if (params.max_chain > MAX_CHAIN_LENGTH) {
    return no_candidates("max_chain " + std::to_string(params.max_chain) + " is larger than configured max_chain_length " +
                         std::to_string(MAX_CHAIN_LENGTH));
  }
  return params;
}

}  // namespace kelp::quillon
