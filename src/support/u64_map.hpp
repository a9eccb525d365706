// Compact hash maps to 32-bit values, for the large lookup tables of a create run
// (similarity features, piece hashes, pack votes): open addressing with linear
// probing in slots of the stored key and the value, in 16 shards that each fill to
// at most 4/5 and grow by a quarter, so a table of millions of entries costs 1.25
// to 1.6 slots per entry, and growing one holds a sixteenth of it twice.
//
// `U64Map` stores whole 64-bit keys in 12-byte slots. `CompactMap<std::uint32_t>`
// stores 32-bit fingerprints in 8-byte slots, for keys that the caller can check
// from the value (the value names something the key can be computed from): every
// lookup and insert takes that check, and slots whose fingerprint matches but whose
// check fails are passed over, so the map stays exact.
//
// Without a slot limit (and below it) a map is exact: inserting a key that is
// present overwrites its value, and nothing is ever removed. A map given a slot
// limit grows up to that many slots, each shard up to its part; once a shard is
// full there, a new key of it takes the place of the stalest of the entries near
// its home slot (`insert` says which), so the map keeps the recent entries and a
// thinning sample of older ones. Values
// must be below 0xFFFFFFFF, which marks an empty slot.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "support/bytes.hpp"

namespace kelp {

// The slot that `position`, a fraction of 2^64, falls on in a table of `slots`
// slots: a home slot for tables of any size, not only powers of two.
[[nodiscard]] inline std::size_t scaled_slot(std::uint64_t position, std::size_t slots) {
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<std::size_t>((static_cast<Wide>(position) * slots) >> 64);
}

namespace detail {

// Starts loading the cache line at `p`. GCC takes __builtin_prefetch for an
// instruction without effect and drops it from a loop that does nothing else,
// which is just the loop that loads a batch of lookups ahead, so the instruction
// is written out.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__aarch64__)
  asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace detail

template <class Key>
class CompactMap {
  static_assert(std::is_same_v<Key, std::uint64_t> || std::is_same_v<Key, std::uint32_t>);

 public:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;
  static constexpr std::size_t SLOT_BYTES = sizeof(Key) + 4;
  // The slots are split into this many tables by the top bits of a key's hash,
  // each growing on its own: while a table grows, its old and new slots exist
  // side by side, and with shards that costs a sixteenth of the map, not all of it.
  static constexpr unsigned SHARD_BITS = 4;
  static constexpr std::size_t SHARDS = std::size_t{1} << SHARD_BITS;
  static constexpr std::size_t MIN_SLOTS = 1024;  // in all shards together
  // A map bounded below this many slots has one shard.
  static constexpr std::size_t SHARDED_SLOTS = std::size_t{1} << 20;
  // A full bounded map compares the entries in this many slots from the new key's
  // home for the one to replace.
  static constexpr std::size_t VICTIM_WINDOW = 8;
  // The longest an entry's level can stretch its life: 2^MAX_LEVEL times.
  static constexpr unsigned MAX_LEVEL = 16;

  CompactMap() = default;
  // A map that never grows past `slot_limit` slots (at least MIN_SLOTS).
  explicit CompactMap(std::size_t slot_limit) : limit_(std::max(slot_limit, MIN_SLOTS)) {
    // A small bounded map stays whole: in small shards, chance would fill one long
    // before the others.
    split(limit_ < SHARDED_SLOTS ? 0 : SHARD_BITS);
  }

  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::size_t size() const {
    std::size_t used = 0;
    for (const Shard& shard : shards_) used += shard.used;
    return used;
  }
  // The memory the slots take.
  [[nodiscard]] std::size_t bytes() const {
    std::size_t slots = 0;
    for (const Shard& shard : shards_) slots += shard.slots.size();
    return slots * SLOT_BYTES;
  }
  // How many entries gave way to new keys; 0 while the map is exact.
  [[nodiscard]] std::uint64_t replaced() const {
    std::uint64_t replaced = 0;
    for (const Shard& shard : shards_) replaced += shard.replaced;
    return replaced;
  }

  // Makes room for `entries` entries in all (within the slot limit) at once: a
  // caller that knows how many are coming spares the map its many steps of
  // growth, each of which moves every entry of a shard. Never shrinks the map.
  void reserve(std::size_t entries) {
    if (empty() && shard_bits_ != 0) split_for(entries);
    const std::size_t shards = std::size_t{1} << shard_bits_;
    const std::size_t per_shard = (entries + shards - 1) / shards;
    for (std::size_t s = 0; s < shards; ++s) {
      Shard& shard = shards_[s];
      // Keys spread over the shards only about evenly: a little room to spare
      // keeps the fuller shards from growing at the end after all.
      const std::size_t wanted = std::min(shard.limit, per_shard + per_shard / 4 + per_shard / 32 + 64);
      if (wanted > shard.slots.size()) shard.rehash(wanted, shard_bits_);
    }
  }

  // Starts loading the slot where a lookup of `key` begins: a large map lives far
  // from the cache, and a caller with many keys at hand can overlap their misses.
  void prefetch(Key key) const {
    const Hash h = hash(key);
    const Shard& shard = shards_[h.shard];
    if (!shard.slots.empty()) detail::prefetch_line(&shard.slots[shard.home(h.position)]);
  }

  // The value stored under `key` for which `is_key(value)` holds.
  template <class Check>
  [[nodiscard]] std::optional<std::uint32_t> find(Key key, const Check& is_key) const {
    const Hash h = hash(key);
    const Shard& shard = shards_[h.shard];
    if (shard.slots.empty()) return std::nullopt;
    for (std::size_t i = shard.home(h.position);; i = shard.next(i)) {
      const Slot& slot = shard.slots[i];
      if (slot.value == EMPTY) return std::nullopt;
      if (slot.key == key && is_key(slot.value)) return slot.value;
    }
  }

  // Sets the value under `key` (of an entry for which `is_key` holds) to `value`
  // (< EMPTY). When the key's shard is full at its part of the slot limit and `key`
  // is new, the entry with the largest staleness among those in the VICTIM_WINDOW
  // slots from the key's home goes first. Values are taken as insertion stamps (a
  // later entry has a larger value): an entry's staleness is its age, `value`
  // minus its own, halved once per level, an entry having level L with
  // probability 2^-(L+1) by a hash of its value (at most MAX_LEVEL). An entry of
  // level L thus lives about 2^L times as long as one of level 0.
  template <class Check>
  void insert(Key key, std::uint32_t value, const Check& is_key) {
    const Hash h = hash(key);
    Shard& shard = shards_[h.shard];
    if (shard.overwrite(key, h.position, value, is_key)) return;
    if (5 * (shard.used + 1) > 4 * shard.slots.size()) {
      if (shard.slots.size() < shard.limit) {
        shard.grow(shard_bits_);
      } else {
        shard.erase_at(shard.victim(h.position, value), shard_bits_);
        ++shard.replaced;
      }
    }
    shard.place(key, h.position, value);
  }

 private:
#pragma pack(push, 4)
  struct Slot {
    Key key = 0;
    std::uint32_t value = EMPTY;
  };
#pragma pack(pop)
  static_assert(sizeof(Slot) == SLOT_BYTES);

  // A key's shard and its position within the shard, a fraction of 2^64 that
  // scales to any table size.
  struct Hash {
    std::size_t shard;
    std::uint64_t position;
  };
  // Whole keys may be structured (small counts, similar hashes): a multiplicative
  // mix spreads them. Fingerprints are hashes already.
  [[nodiscard]] static std::uint64_t mix(Key key) {
    return sizeof(Key) == 8 ? key * 0x9e3779b97f4a7c15 : std::uint64_t{key} << 32;
  }
  // The position within its shard of a key, in a map of 2^bits shards.
  [[nodiscard]] static std::uint64_t position_of(Key key, unsigned bits) { return mix(key) << bits; }
  [[nodiscard]] Hash hash(Key key) const {
    const std::uint64_t mixed = mix(key);
    const std::size_t shard = shard_bits_ == 0 ? 0 : static_cast<std::size_t>(mixed >> (64 - shard_bits_));
    return {shard, mixed << shard_bits_};
  }

  static unsigned level(std::uint32_t value) {
    const auto mixed = static_cast<std::uint32_t>((value * 0x9e3779b97f4a7c15) >> 32);
    return std::min<unsigned>(static_cast<unsigned>(std::countr_zero(mixed)), MAX_LEVEL);
  }

  struct Shard {
    std::vector<Slot, TableAllocator<Slot>> slots;
    std::size_t limit = std::numeric_limits<std::size_t>::max() / SHARDS;
    std::size_t used = 0;
    std::uint64_t replaced = 0;

    [[nodiscard]] std::size_t home(std::uint64_t position) const { return scaled_slot(position, slots.size()); }
    [[nodiscard]] std::size_t next(std::size_t i) const { return i + 1 == slots.size() ? 0 : i + 1; }

    // Sets the value of `key` when it is present.
    template <class Check>
    bool overwrite(Key key, std::uint64_t position, std::uint32_t value, const Check& is_key) {
      if (slots.empty()) return false;
      for (std::size_t i = home(position);; i = next(i)) {
        Slot& slot = slots[i];
        if (slot.value == EMPTY) return false;
        if (slot.key == key && is_key(slot.value)) {
          slot.value = value;
          return true;
        }
      }
    }

    // Puts an entry whose key is absent into the first empty slot of its run.
    void place(Key key, std::uint64_t position, std::uint32_t value) {
      std::size_t i = home(position);
      while (slots[i].value != EMPTY) i = next(i);
      slots[i] = {key, value};
      ++used;
    }

    // The slot of the entry that gives way to a new key with `value` (see
    // `insert`); past the window when it holds no entry at all.
    [[nodiscard]] std::size_t victim(std::uint64_t position, std::uint32_t value) const {
      std::size_t best = 0;
      std::uint64_t best_staleness = 0;
      bool found = false;
      std::size_t i = home(position);
      for (std::size_t seen = 0; seen < VICTIM_WINDOW || !found; ++seen, i = next(i)) {
        const std::uint32_t other = slots[i].value;
        if (other == EMPTY) continue;
        const std::uint64_t staleness = (other < value ? value - other : 0) >> level(other);
        if (!found || staleness > best_staleness) {
          best = i;
          best_staleness = staleness;
          found = true;
        }
      }
      return best;
    }

    // Empties slot `hole`, moving later entries of its run back so that every
    // entry stays reachable from its home.
    void erase_at(std::size_t hole, unsigned bits) {
      for (std::size_t j = next(hole);; j = next(j)) {
        const Slot& slot = slots[j];
        if (slot.value == EMPTY) break;
        const std::size_t h = home(position_of(slot.key, bits));
        // The entry may fill the hole unless its home lies after the hole, up to j.
        const bool home_after_hole = hole < j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (!home_after_hole) {
          slots[hole] = slot;
          hole = j;
        }
      }
      slots[hole] = Slot{};
      --used;
    }

    void grow(unsigned bits) {
      rehash(std::min(limit, std::max(MIN_SLOTS >> bits, slots.size() + slots.size() / 4)), bits);
    }

    // Moves every entry into a table of `capacity` slots.
    void rehash(std::size_t capacity, unsigned bits) {
      std::vector<Slot, TableAllocator<Slot>> old = std::move(slots);
      slots.assign(capacity, Slot{});
      used = 0;
      // The old slots are read in order while the new ones are written all over
      // the table: loading the new slots a few entries ahead hides most of the
      // misses.
      constexpr std::size_t AHEAD = 16;
      for (std::size_t i = 0; i < old.size(); ++i) {
        if (i + AHEAD < old.size() && old[i + AHEAD].value != EMPTY) {
          detail::prefetch_line(&slots[home(position_of(old[i + AHEAD].key, bits))]);
        }
        if (old[i].value != EMPTY) place(old[i].key, position_of(old[i].key, bits), old[i].value);
      }
    }
  };

  // Splits the empty map into 2^bits shards, sharing the slot limit.
  void split(unsigned bits) {
    shard_bits_ = bits;
    const std::size_t shards = std::size_t{1} << bits;
    for (std::size_t s = 0; s < SHARDS; ++s) {
      shards_[s].limit = s < shards ? limit_ / shards + (s < limit_ % shards ? 1 : 0) : 0;
    }
  }

  // An empty map about to take `entries` at once needs shards only to keep the
  // growth that may still follow small; fewer, larger shards span whole huge
  // pages, and lookups then miss the address cache less. Shards of at least
  // 4 MiB, at most SHARDS of them.
  void split_for(std::size_t entries) {
    constexpr std::size_t SHARD_BYTES = std::size_t{4} << 20;
    const std::size_t bytes = std::min(entries + entries / 4, limit_) * SLOT_BYTES;
    unsigned bits = 0;
    while (bits < SHARD_BITS && (bytes >> (bits + 1)) >= SHARD_BYTES) ++bits;
    split(bits);
  }

  std::array<Shard, SHARDS> shards_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  unsigned shard_bits_ = SHARD_BITS;
};

// Whole 64-bit keys: a key's slot holds the key itself.
class U64Map : public CompactMap<std::uint64_t> {
 public:
  using CompactMap::CompactMap;
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t key) const { return CompactMap::find(key, any); }
  void insert(std::uint64_t key, std::uint32_t value) { CompactMap::insert(key, value, any); }

 private:
  static constexpr auto any = [](std::uint32_t) { return true; };
};

}  // namespace kelp
