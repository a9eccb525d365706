// A compact hash map from 64-bit keys to 32-bit values, for the large lookup
// tables of a create run (similarity features, piece hashes, pack votes): open
// addressing with linear probing in 12-byte slots, so a table of millions of
// entries costs a fraction of what a node-based map does.
//
// Inserting a key that is present overwrites its value; nothing is ever removed.
// Values must be below 0xFFFFFFFF, which marks an empty slot.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelp {

class U64Map {
 public:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

  [[nodiscard]] bool empty() const { return used_ == 0; }
  [[nodiscard]] std::size_t size() const { return used_; }

  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t key) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value == EMPTY) return std::nullopt;
      if (slot.key == key) return slot.value;
    }
  }

  // Sets the value of `key` to `value` (< EMPTY).
  void insert(std::uint64_t key, std::uint32_t value) {
    // At most 3/4 full, so probe runs stay short.
    if (4 * (used_ + 1) > 3 * slots_.size()) grow();
    place(key, value);
  }

 private:
#pragma pack(push, 4)
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = EMPTY;
  };
#pragma pack(pop)
  static_assert(sizeof(Slot) == 12);

  // Keys may be structured (small counts, similar hashes): a multiplicative mix
  // spreads them over the table.
  [[nodiscard]] std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15) >> shift_);
  }

  void place(std::uint64_t key, std::uint32_t value) {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.value == EMPTY) {
        slot = {key, value};
        ++used_;
        return;
      }
      if (slot.key == key) {
        slot.value = value;
        return;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 1024 : 2 * old.size();
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.value != EMPTY) place(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t used_ = 0;
};

}  // namespace kelp
