#include "quillon/replay.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "quillon/add_policy.hpp"
#include "quillon/hash_schemes.hpp"

namespace kelp::quillon {
namespace {

// zlib keeps this many bytes of lookahead, so its distances stop short of the
// window by as much.
constexpr std::int64_t MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
constexpr std::uint32_t FALLBACK_CHAIN = 4096;
constexpr std::uint32_t HOPS_MAX_ENTRIES = 65535;

// Chain positions are 16-bit offsets from a base. A position more than
// REBASE_AT above the base lowers every stored offset by REBASE_STEP. Positions
// are inserted in batches whose first position makes that check, so a batch never
// overflows 16 bits (65031 + 384 < 65536), and whatever a rebase empties lies more
// than 32775 bytes behind every later search, beyond any deflate window: rebasing
// never changes what a walk sees.
constexpr std::int64_t REBASE_AT = 65031;
constexpr std::uint16_t REBASE_STEP = 32256;
constexpr std::uint64_t MAX_UPDATE_HASH_BATCH = 384;
constexpr std::size_t CHAIN_SLOTS = 65536;

// Bytes kept behind the position for references, and zero bytes after the data
// so that eight-byte compares may read past a string's end.
constexpr std::uint64_t WINDOW_KEEP = 32768;
constexpr std::size_t PADDING = 8;

struct Found {
  MatchResult result = MatchResult::NoMoreMatchesFound;
  Token token;
};

[[nodiscard]] std::uint64_t load_u64(const std::uint8_t* s) {
  std::uint64_t v;
  std::memcpy(&v, s, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

[[nodiscard]] std::uint16_t load_u16(const std::uint8_t* s) {
  std::uint16_t v;
  std::memcpy(&v, s, sizeof v);
  return v;
}

// The length of the common prefix of `a` and `b`, at most `max`; both may be read
// up to 7 bytes past `max`.
[[nodiscard]] std::uint32_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max) {
  for (std::uint32_t n = 0;; n += 8) {
    const std::uint64_t diff = load_u64(a + n) ^ load_u64(b + n);
    if (diff != 0) return std::min(max, n + static_cast<std::uint32_t>(std::countr_zero(diff) / 8));
    if (n + 8 >= max) return max;
  }
}

// The state every scheme shares: parameters, the plain bytes, the position, what
// the lazy matcher remembered, and positions waiting for their bytes.
class Engine {
 public:
  explicit Engine(const DeflateParams& params) : params_(params), buf_(PADDING, 0) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine() = default;

  void append(std::span<const std::uint8_t> plain) {
    const std::uint64_t keep_from = std::max(buf_start_, pos_ > WINDOW_KEEP ? pos_ - WINDOW_KEEP : 0);
    const std::size_t kept = static_cast<std::size_t>(end_ - std::min(end_, keep_from));
    std::memmove(buf_.data(), buf_.data() + (end_ - kept - buf_start_), kept);
    buf_.resize(kept + plain.size() + PADDING);
    std::ranges::copy(plain, buf_.begin() + static_cast<std::ptrdiff_t>(kept));
    std::fill(buf_.end() - PADDING, buf_.end(), std::uint8_t{0});
    buf_start_ = end_ - kept;
    end_ += plain.size();
    insert_pending();
  }

  [[nodiscard]] std::uint64_t position() const { return pos_; }
  [[nodiscard]] std::uint64_t remaining() const { return end_ - std::min(end_, pos_); }
  void start_block() { remembered_.reset(); }

  virtual Token propose() = 0;
  virtual Expected<Token> propose_reference() = 0;
  virtual Expected<std::uint32_t> hops(std::uint16_t length, std::uint16_t distance) = 0;
  virtual Expected<std::uint16_t> hop_match(std::uint16_t length, std::uint32_t k) = 0;
  virtual void advance(Token token) = 0;
  virtual void advance_stored(std::uint32_t length) = 0;

 protected:
  virtual void insert_pending() = 0;

  [[nodiscard]] const std::uint8_t* at(std::uint64_t pos) const { return buf_.data() + (pos - buf_start_); }
  [[nodiscard]] std::uint64_t remaining_at(std::uint64_t pos) const { return end_ - std::min(end_, pos); }
  [[nodiscard]] std::uint64_t window_size() const {
    return std::uint64_t{1} << std::min<std::uint32_t>(params_.window_bits, 15);
  }

  DeflateParams params_;
  std::vector<std::uint8_t> buf_;  // plain bytes from buf_start_ to end_, then PADDING zeros
  std::uint64_t buf_start_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t pos_ = 0;
  struct Remembered {
    std::uint64_t pos;
    Token token;
  };
  std::optional<Remembered> remembered_;
};

template <class Hash>
class Replay final : public Engine {
  static constexpr bool DUAL = std::is_same_v<Hash, hashing::DualHash>;
  // Shortest match the finder looks for.
  static constexpr std::uint32_t MIN_FIND = DUAL ? 4 : MIN_MATCH;

 public:
  Replay(const DeflateParams& params, Hash hash)
      : Engine(params),
        hash_(hash),
        chained_(params.hash_scheme != HashScheme::None),
        head_(chained_ ? hash.table_size() : 0, 0) {
    if constexpr (DUAL) head3_.assign(Hash::short_table_size(), 0);
  }

  Token propose() override {
    const std::uint64_t p = pos_;
    Token match;
    if (remembered_ && remembered_->pos == p) {
      match = remembered_->token;
      remembered_.reset();
    } else {
      const Found found = find_match(p, 0, params_.max_chain);
      if (found.result != MatchResult::Success) return Token{};
      if (found.token.length == MIN_MATCH && found.token.distance > params_.longest_length3_distance) return Token{};
      // A compressor that never made a reference this short, like zlib's filtered
      // strategy, drops such a match just as zlib drops its far length-3 ones.
      if (found.token.length < params_.shortest_length) return Token{};
      match = found.token;
    }
    if (params_.matching != Matching::Lazy || match.length >= params_.max_lazy || remaining() < match.length + 2u) {
      return match;
    }
    return lazy_choice(p, match);
  }

  Expected<Token> propose_reference() override {
    const std::uint64_t p = pos_;
    if (p == 0 || remaining() < MIN_MATCH) {
      return deflate_error(ErrorKind::PredictionFailure, "Not enough space left to find a reference");
    }
    Found found = find_match(p, 0, params_.max_chain);
    if (found.result != MatchResult::Success) found = find_match(p, 0, FALLBACK_CHAIN);
    if (found.result != MatchResult::Success) {
      return deflate_error(ErrorKind::PredictionFailure,
                           "Didnt find a match " + std::string(match_result_name(found.result)));
    }
    return found.token;
  }

  Expected<std::uint32_t> hops(std::uint16_t length, std::uint16_t distance) override {
    std::uint32_t rank = 0;
    bool found = false;
    rank_walk(length, [&](std::uint64_t d, bool matches, bool chained) {
      if (chained && d > distance) return false;
      if (matches) ++rank;
      if (d != distance) return true;
      found = matches;
      return false;
    });
    if (found) return rank;
    return hops_failure(length, distance);
  }

  Expected<std::uint16_t> hop_match(std::uint16_t length, std::uint32_t k) override {
    if (remaining() < length) return deflate_error(ErrorKind::MatchNotFound, "not enough data left to match");
    std::uint32_t rank = 0;
    std::uint64_t distance = 0;
    rank_walk(length, [&](std::uint64_t d, bool matches, bool) {
      if (matches && ++rank == k) distance = d;
      return distance == 0;
    });
    if (distance == 0) return deflate_error(ErrorKind::MatchNotFound, "no match found");
    return static_cast<std::uint16_t>(distance);
  }

  void advance(Token token) override {
    const std::uint64_t p = pos_;
    const std::uint32_t length = std::max<std::uint32_t>(token.length, 1);
    if (early_ != p) insert_one(p);
    if (!token.is_literal()) insert_rest_of_match(p, length);
    pos_ = p + length;
  }

  void advance_stored(std::uint32_t length) override {
    const std::uint64_t p = pos_;
    const std::uint64_t first = early_ == p ? p + 1 : p;
    if (p + length > first) insert_all(first, p + length - first);
    pos_ = p + length;
  }

 private:
  // Lazy matching: `match` at `p` gives way to a longer match at p + 1. zlib has
  // inserted p when it searches at p + 1, so p enters the chains now; the token
  // taken at p inserts p first under every add policy, so the chains end up as if
  // every token had been inserted in order.
  Token lazy_choice(std::uint64_t p, Token match) {
    const bool shortened = match.length >= params_.good_length && params_.zlib_compatible;
    const std::uint32_t budget = shortened ? params_.max_chain / 4 : params_.max_chain;
    if (early_ != p) {
      insert_one(p);
      early_ = p;
    }
    const Found next = find_match(p + 1, match.length, budget);
    if (next.result != MatchResult::Success) return match;
    if (params_.zlib_compatible) remembered_ = Remembered{p + 1, next.token};
    return Token{};
  }

  [[nodiscard]] bool excluded(std::uint64_t q) const {
    return params_.add_policy.tag == 3 && below_4k_boundary(q);
  }

  // The positions of a match after its first, by the add policy.
  void insert_rest_of_match(std::uint64_t p, std::uint32_t length) {
    const AddPolicy policy = params_.add_policy;
    const bool within_limit = length <= policy.limit;
    const std::uint64_t last = p + length - 1;
    switch (policy.tag) {
      case 0:
        insert_all(p + 1, length - 1);
        break;
      case 1:
        if (within_limit) insert_all(p + 1, length - 1);
        break;
      case 2:
        if (within_limit) {
          insert_all(p + 1, length - 1);
        } else {
          insert_one(last);
        }
        break;
      case 4:
        if (reaches_slide_point(p, length)) insert_one(last);
        break;
      default:
        break;
    }
  }

  void insert_one(std::uint64_t q) { insert_all(q, 1); }

  // Inserts `count` consecutive positions from `first`, in batches.
  void insert_all(std::uint64_t first, std::uint64_t count) {
    if (!chained_) return;
    for (std::uint64_t batch = first; batch < first + count; batch += MAX_UPDATE_HASH_BATCH) {
      rebase_for(batch);
      const std::uint64_t batch_end = std::min(first + count, batch + MAX_UPDATE_HASH_BATCH);
      ensure_slots(static_cast<std::size_t>(static_cast<std::int64_t>(batch_end - 1) - base_));
      for (std::uint64_t q = batch; q < batch_end; ++q) {
        if (excluded(q)) continue;
        if (q + Hash::BYTES > end_) {
          defer(q);
          continue;
        }
        store(q);
      }
    }
  }

  // A position whose hashed bytes have not arrived yet waits for `append`. Only the
  // last few positions of the data can wait, fewer than the hash's bytes.
  void defer(std::uint64_t q) {
    if (pending_count_ < pending_.size()) pending_[pending_count_++] = q;
  }

  void insert_pending() override {
    const std::array<std::uint64_t, 4> waiting = pending_;
    const std::size_t count = pending_count_;
    pending_count_ = 0;
    for (std::size_t i = 0; i < count; ++i) insert_one(waiting[i]);
  }

  void store(std::uint64_t q) {
    const auto offset = static_cast<std::uint16_t>(static_cast<std::int64_t>(q) - base_);
    const std::uint8_t* s = at(q);
    std::uint16_t& head = head_[hash_(s)];
    prev_[offset] = head;
    head = offset;
    if constexpr (DUAL) {
      std::uint16_t& head3 = head3_[Hash::short_hash(s)];
      prev3_[offset] = head3;
      head3 = offset;
    }
  }

  // The previous-position tables grow with the offsets stored, so that a short
  // stream never clears the 128 KiB a long one needs.
  void ensure_slots(std::size_t offset) {
    if (offset < prev_.size()) return;
    const std::size_t size = std::min(CHAIN_SLOTS, std::bit_ceil(offset + 1));
    prev_.resize(size, 0);
    if constexpr (DUAL) prev3_.resize(size, 0);
  }

  void rebase_for(std::uint64_t q) {
    while (static_cast<std::int64_t>(q) - base_ > REBASE_AT) {
      ensure_slots(CHAIN_SLOTS - 1);
      const auto lower = [](std::uint16_t& v) { v = v > REBASE_STEP ? static_cast<std::uint16_t>(v - REBASE_STEP) : 0; };
      std::ranges::for_each(head_, lower);
      std::ranges::for_each(head3_, lower);
      for (std::vector<std::uint16_t>* prev : {&prev_, &prev3_}) {
        if (prev->empty()) continue;
        std::memmove(prev->data(), prev->data() + REBASE_STEP, (CHAIN_SLOTS - REBASE_STEP) * sizeof(std::uint16_t));
        std::fill(prev->begin() + (CHAIN_SLOTS - REBASE_STEP), prev->end(), std::uint16_t{0});
        std::for_each(prev->begin(), prev->begin() + (CHAIN_SLOTS - REBASE_STEP), lower);
      }
      base_ += REBASE_STEP;
    }
  }

  // Visits the chain entries of position p (whose hashed bytes must be present),
  // most recent first, as `visit(distance, chained)` until it returns false. The
  // dual scheme first offers its three-byte entry (chained = false). p itself,
  // inserted early by the lazy matcher, is never offered.
  template <class Visit>
  void walk(std::uint64_t p, Visit&& visit) const {
    const std::uint8_t* s = at(p);
    const std::int64_t self = static_cast<std::int64_t>(p) - base_;
    if constexpr (DUAL) {
      std::uint16_t entry = head3_[Hash::short_hash(s)];
      if (entry != 0 && entry >= self) entry = prev3_[entry];
      if (entry != 0 && !visit(static_cast<std::uint64_t>(self - entry), false)) return;
    }
    std::uint16_t entry = head_[hash_(s)];
    if (entry != 0 && entry >= self) entry = prev_[entry];
    for (; entry != 0; entry = prev_[entry]) {
      if (!visit(static_cast<std::uint64_t>(self - entry), true)) return;
    }
  }

  [[nodiscard]] bool searchable(std::uint64_t p) const {
    return chained_ && p != 0 && !excluded(p) && remaining_at(p) >= Hash::BYTES;
  }

  // The farthest distance of the first entry of a walk and of the later ones.
  // zlib finds a chain's most recent entry up to 2^window - 262 bytes back and the
  // later ones while they are nearer than that; distances never reach the
  // stream's first byte unless the stream shows such a reference.
  struct Limits {
    std::uint64_t first;
    std::uint64_t later;
  };
  [[nodiscard]] Limits limits(std::uint64_t p) const {
    const std::uint64_t reach = params_.reaches_start ? p : p - 1;
    const std::uint64_t window = window_size();
    if (params_.far_matches) return {std::min(window, reach), std::min(window, reach)};
    if (params_.match_mode == 1) return {std::min<std::uint64_t>(1, reach), std::min<std::uint64_t>(1, reach)};
    const std::uint64_t first = window > MIN_LOOKAHEAD ? window - MIN_LOOKAHEAD : 0;
    return {std::min(first, reach), std::min(first == 0 ? 0 : first - 1, reach)};
  }

  // The longest match at p longer than `previous`, from the chain's first
  // `budget` entries (at least one): the most recent of the longest, the search
  // ending at the nice length.
  [[nodiscard]] Found find_match(std::uint64_t p, std::uint32_t previous, std::uint32_t budget) const {
    if (!searchable(p)) {
      return {remaining_at(p) < MIN_MATCH ? MatchResult::NoInput : MatchResult::NoMoreMatchesFound, {}};
    }
    const auto longest = static_cast<std::uint32_t>(std::min<std::uint64_t>(MAX_MATCH, remaining_at(p)));
    if (longest < std::max(previous + 1, MIN_FIND)) return {MatchResult::NoInput, {}};
    if (!params_.far_matches && (params_.match_mode == 2 || params_.match_mode == 3)) return {};

    const Limits limit = limits(p);
    const std::uint32_t nice = std::min(std::clamp<std::uint32_t>(params_.nice_length, MIN_MATCH, MAX_MATCH), longest);
    const std::uint8_t* s = at(p);
    std::uint32_t best = std::max<std::uint32_t>(previous, MIN_MATCH - 1);
    std::uint64_t best_distance = 0;
    std::uint32_t steps_left = std::max<std::uint32_t>(budget, 1);
    bool first = true;
    walk(p, [&](std::uint64_t d, bool) {
      if (d > (first ? limit.first : limit.later)) return false;
      first = false;
      const std::uint8_t* candidate = s - d;
      // Only a string that agrees where the best one ends can be longer.
      if (load_u16(candidate + best - 1) == load_u16(s + best - 1)) {
        const std::uint32_t length = common_length(candidate, s, longest);
        if (length > best) {
          best = length;
          best_distance = d;
          if (length >= nice) return false;
        }
      }
      return --steps_left != 0;
    });
    if (best_distance == 0) return {};
    return {MatchResult::Success,
            Token{static_cast<std::uint16_t>(best), static_cast<std::uint16_t>(best_distance)}};
  }

  // The walk that ranks distances for hops and hop_match: p's chain within
  // min(2^window, p) bytes and 65535 entries, each entry offered as
  // `visit(distance, matches at least length bytes, chained)`.
  template <class Visit>
  void rank_walk(std::uint16_t length, Visit&& visit) const {
    const std::uint64_t p = pos_;
    if (!chained_ || remaining() < std::max<std::uint64_t>(length, Hash::BYTES)) return;
    const std::uint64_t limit = std::min(window_size(), p);
    const std::uint8_t* s = at(p);
    std::uint32_t entries = 0;
    walk(p, [&](std::uint64_t d, bool chained) {
      if (d > limit) return !chained;
      if (++entries > HOPS_MAX_ENTRIES) return false;
      return visit(d, std::memcmp(s - d, s, length) == 0, chained);
    });
  }

  // "no match found", with what the search saw as context: the reference, the
  // input, the hash and every distance walked.
  std::unexpected<DeflateError> hops_failure(std::uint16_t length, std::uint16_t distance) const {
    auto error = deflate_error(ErrorKind::MatchNotFound, "no match found");
    std::vector<std::string>& context = error.error().context;
    context.push_back("tried to match length " + std::to_string(length) + " distance " + std::to_string(distance) +
                      " at input: position " + std::to_string(pos_) + ", " + std::to_string(remaining()) +
                      " bytes left");
    if (chained_ && remaining() >= Hash::BYTES) {
      context.push_back("hash " + std::to_string(hash_(at(pos_))));
      rank_walk(length, [&](std::uint64_t d, bool, bool) {
        context.push_back(" dist = " + std::to_string(d));
        return true;
      });
    }
    return error;
  }

  Hash hash_;
  bool chained_;
  std::vector<std::uint16_t> head_;
  std::vector<std::uint16_t> prev_;
  // The dual scheme's three-byte hash: its walks visit only the most recent
  // entry, but the one before it is kept for when that entry is the lazy
  // matcher's early insertion.
  std::vector<std::uint16_t> head3_;
  std::vector<std::uint16_t> prev3_;
  std::int64_t base_ = -1;  // stream position 0 is offset 1; offset 0 is empty
  std::uint64_t early_ = UINT64_MAX;  // position the lazy matcher inserted ahead of its token
  std::array<std::uint64_t, 4> pending_{};
  std::size_t pending_count_ = 0;
};

}  // namespace

std::string_view match_result_name(MatchResult result) {
  switch (result) {
    case MatchResult::Success:
      return "Success";
    case MatchResult::NoInput:
      return "NoInput";
    case MatchResult::NoMoreMatchesFound:
      return "NoMoreMatchesFound";
  }
  return "NoMoreMatchesFound";
}

struct ReplayCompressor::Impl {
  std::unique_ptr<Engine> engine;
};

ReplayCompressor::ReplayCompressor(const DeflateParams& params)
    : impl_(std::make_unique<Impl>(hashing::with_hash(params, [&](auto hash) -> std::unique_ptr<Engine> {
        return std::make_unique<Replay<decltype(hash)>>(params, hash);
      }))) {}
ReplayCompressor::~ReplayCompressor() = default;
ReplayCompressor::ReplayCompressor(ReplayCompressor&&) noexcept = default;
ReplayCompressor& ReplayCompressor::operator=(ReplayCompressor&&) noexcept = default;

void ReplayCompressor::append(std::span<const std::uint8_t> plain) { impl_->engine->append(plain); }
std::uint64_t ReplayCompressor::position() const { return impl_->engine->position(); }
std::uint64_t ReplayCompressor::remaining() const { return impl_->engine->remaining(); }
void ReplayCompressor::start_block() { impl_->engine->start_block(); }
Token ReplayCompressor::propose() { return impl_->engine->propose(); }
Expected<Token> ReplayCompressor::propose_reference() { return impl_->engine->propose_reference(); }
Expected<std::uint32_t> ReplayCompressor::hops(std::uint16_t length, std::uint16_t distance) {
  return impl_->engine->hops(length, distance);
}
Expected<std::uint16_t> ReplayCompressor::hop_match(std::uint16_t length, std::uint32_t k) {
  return impl_->engine->hop_match(length, k);
}
void ReplayCompressor::advance(Token token) { impl_->engine->advance(token); }
void ReplayCompressor::advance_stored(std::uint32_t length) { impl_->engine->advance_stored(length); }

}  // namespace kelp::quillon
