// Bit streams as deflate lays them out: least significant bit first.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace kelp::quillon {

// Bits of the input, least significant first. Reading past the end yields zero
// bits and is noticed by `overrun`, so a block cut short is told from a bad one.
class BitReader {
 public:
  BitReader(std::span<const std::uint8_t> input, unsigned start_bit) : input_(input), position_(start_bit) {}

  // The next 32 bits, without consuming them.
  [[nodiscard]] std::uint32_t peek() const {
    const std::size_t byte = position_ / 8;
    std::uint64_t word = 0;
    if (byte + 8 <= input_.size()) {
      std::memcpy(&word, input_.data() + byte, 8);
    } else {
      for (std::size_t i = 0; byte + i < input_.size() && i < 8; ++i)
        word |= std::uint64_t{input_[byte + i]} << (8 * i);
    }
    return static_cast<std::uint32_t>(word >> (position_ % 8));
  }
  std::uint32_t take(unsigned n) {
    const std::uint32_t value = n == 0 ? 0 : peek() & ((std::uint32_t{1} << n) - 1);
    position_ += n;
    return value;
  }
  void skip(unsigned n) { position_ += n; }
  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] bool overrun() const { return position_ > std::uint64_t{input_.size()} * 8; }
  [[nodiscard]] std::span<const std::uint8_t> input() const { return input_; }

 private:
  std::span<const std::uint8_t> input_;
  std::uint64_t position_;
};

// Deflate bits written least significant first. Bits that do not fill a byte yet
// stay pending, and carry from one part to the next.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    pending_ |= std::uint64_t{value} << pending_count_;
    pending_count_ += count;
    while (pending_count_ >= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(pending_));
      pending_ >>= 8;
      pending_count_ -= 8;
    }
  }
  // Zero bits up to the next byte boundary.
  void align() { put(0, (8 - pending_count_ % 8) % 8); }
  // The whole bytes written since the last call; pending bits stay.
  [[nodiscard]] std::vector<std::uint8_t> take_bytes() { return std::exchange(bytes_, {}); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pending_ = 0;
  unsigned pending_count_ = 0;
};

}  // namespace kelp::quillon
