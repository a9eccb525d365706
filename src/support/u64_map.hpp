// Compact hash maps to 32-bit values, for the large lookup tables of a create run
// (similarity features, piece hashes, pack votes): open addressing with linear
// probing in slots of the stored key and the value, filled to at most 4/5 and
// grown by a quarter, so a table of millions of entries costs 1.25 to 1.6 slots
// per entry.
//
// `U64Map` stores whole 64-bit keys in 12-byte slots. `CompactMap<std::uint32_t>`
// stores 32-bit fingerprints in 8-byte slots, for keys that the caller can check
// from the value (the value names something the key can be computed from): every
// lookup and insert takes that check, and slots whose fingerprint matches but whose
// check fails are passed over, so the map stays exact.
//
// Without a slot limit (and below it) a map is exact: inserting a key that is
// present overwrites its value, and nothing is ever removed. A map given a slot
// limit grows up to that many slots; once it is full there, a new key takes the
// place of the stalest of the entries near its home slot (`insert` says which), so
// the map keeps the recent entries and a thinning sample of older ones. Values
// must be below 0xFFFFFFFF, which marks an empty slot.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace kelp {

template <class Key>
class CompactMap {
  static_assert(std::is_same_v<Key, std::uint64_t> || std::is_same_v<Key, std::uint32_t>);

 public:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;
  static constexpr std::size_t SLOT_BYTES = sizeof(Key) + 4;
  static constexpr std::size_t MIN_SLOTS = 1024;
  // A full bounded map compares the entries in this many slots from the new key's
  // home for the one to replace.
  static constexpr std::size_t VICTIM_WINDOW = 8;
  // The longest an entry's level can stretch its life: 2^MAX_LEVEL times.
  static constexpr unsigned MAX_LEVEL = 16;

  CompactMap() = default;
  // A map that never grows past `slot_limit` slots (at least MIN_SLOTS).
  explicit CompactMap(std::size_t slot_limit) : limit_(std::max(slot_limit, MIN_SLOTS)) {}

  [[nodiscard]] bool empty() const { return used_ == 0; }
  [[nodiscard]] std::size_t size() const { return used_; }
  // The memory the slots take.
  [[nodiscard]] std::size_t bytes() const { return slots_.size() * SLOT_BYTES; }
  // How many entries gave way to new keys; 0 while the map is exact.
  [[nodiscard]] std::uint64_t replaced() const { return replaced_; }

  // Starts loading the slot where a lookup of `key` begins: a large map lives far
  // from the cache, and a caller with many keys at hand can overlap their misses.
  void prefetch(Key key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  // The value stored under `key` for which `is_key(value)` holds.
  template <class Check>
  [[nodiscard]] std::optional<std::uint32_t> find(Key key, const Check& is_key) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = home(key);; i = next(i)) {
      const Slot& slot = slots_[i];
      if (slot.value == EMPTY) return std::nullopt;
      if (slot.key == key && is_key(slot.value)) return slot.value;
    }
  }

  // Sets the value under `key` (of an entry for which `is_key` holds) to `value`
  // (< EMPTY). When the map is full at its slot limit and `key` is new, the entry
  // with the largest staleness among those in the VICTIM_WINDOW slots from the
  // key's home goes first. Values are taken as insertion stamps (a later entry has
  // a larger value): an entry's staleness is its age, `value` minus its own, halved
  // once per level, an entry having level L with probability 2^-(L+1) by a hash of
  // its value (at most MAX_LEVEL). An entry of level L thus lives about 2^L times
  // as long as one of level 0.
  template <class Check>
  void insert(Key key, std::uint32_t value, const Check& is_key) {
    if (overwrite(key, value, is_key)) return;
    if (5 * (used_ + 1) > 4 * slots_.size()) {
      if (slots_.size() < limit_) {
        grow();
      } else {
        erase_at(victim(key, value));
        ++replaced_;
      }
    }
    place(key, value);
  }

 private:
#pragma pack(push, 4)
  struct Slot {
    Key key = 0;
    std::uint32_t value = EMPTY;
  };
#pragma pack(pop)
  static_assert(sizeof(Slot) == SLOT_BYTES);
  __extension__ typedef unsigned __int128 Wide;

  // Whole keys may be structured (small counts, similar hashes): a multiplicative
  // mix spreads them, and its high bits scale to any table size. Fingerprints are
  // hashes already.
  [[nodiscard]] std::size_t home(Key key) const {
    if constexpr (sizeof(Key) == 8) {
      return static_cast<std::size_t>((static_cast<Wide>(key * 0x9e3779b97f4a7c15) * slots_.size()) >> 64);
    } else {
      return static_cast<std::size_t>((std::uint64_t{key} * slots_.size()) >> 32);
    }
  }
  [[nodiscard]] std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  static unsigned level(std::uint32_t value) {
    const auto mixed = static_cast<std::uint32_t>((value * 0x9e3779b97f4a7c15) >> 32);
    return std::min<unsigned>(static_cast<unsigned>(std::countr_zero(mixed)), MAX_LEVEL);
  }

  // Sets the value of `key` when it is present.
  template <class Check>
  bool overwrite(Key key, std::uint32_t value, const Check& is_key) {
    if (slots_.empty()) return false;
    for (std::size_t i = home(key);; i = next(i)) {
      Slot& slot = slots_[i];
      if (slot.value == EMPTY) return false;
      if (slot.key == key && is_key(slot.value)) {
        slot.value = value;
        return true;
      }
    }
  }

  // Puts an entry whose key is absent into the first empty slot of its run.
  void place(Key key, std::uint32_t value) {
    std::size_t i = home(key);
    while (slots_[i].value != EMPTY) i = next(i);
    slots_[i] = {key, value};
    ++used_;
  }

  // The slot of the entry that gives way to a new key with `value` (see `insert`);
  // past the window when it holds no entry at all.
  [[nodiscard]] std::size_t victim(Key key, std::uint32_t value) const {
    std::size_t best = 0;
    std::uint64_t best_staleness = 0;
    bool found = false;
    std::size_t i = home(key);
    for (std::size_t seen = 0; seen < VICTIM_WINDOW || !found; ++seen, i = next(i)) {
      const std::uint32_t other = slots_[i].value;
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

  // Empties slot `hole`, moving later entries of its run back so that every entry
  // stays reachable from its home.
  void erase_at(std::size_t hole) {
    for (std::size_t j = next(hole);; j = next(j)) {
      const Slot& slot = slots_[j];
      if (slot.value == EMPTY) break;
      const std::size_t h = home(slot.key);
      // The entry may fill the hole unless its home lies after the hole, up to j.
      const bool home_after_hole = hole < j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!home_after_hole) {
        slots_[hole] = slot;
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --used_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = std::min(limit_, std::max(MIN_SLOTS, old.size() + old.size() / 4));
    slots_.assign(capacity, Slot{});
    used_ = 0;
    // The old slots are read in order while the new ones are written all over the
    // table: loading the new slots a few entries ahead hides most of the misses.
    constexpr std::size_t AHEAD = 16;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (i + AHEAD < old.size() && old[i + AHEAD].value != EMPTY) prefetch(old[i + AHEAD].key);
      if (old[i].value != EMPTY) place(old[i].key, old[i].value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t used_ = 0;
  std::uint64_t replaced_ = 0;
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
