#include "packs/bcj.hpp"

#include <array>
#include <bit>
#include <cstddef>

namespace kelp::packs {
namespace {

constexpr std::size_t INSTRUCTION_LEN = 5;  // opcode and 32-bit operand

// Indexed by the state mask halved: whether an operand may be converted after the
// recent run of unconverted opcodes, and which operand byte must not look like a
// sign extension for the conversion to stand.
constexpr std::array<bool, 8> ALLOWED = {true, true, true, false, true, false, false, false};
constexpr std::array<std::uint32_t, 8> BIT_NUMBER = {0, 1, 2, 2, 3, 3, 3, 3};

[[nodiscard]] bool is_branch_opcode(std::uint8_t byte) { return byte == 0xE8 || byte == 0xE9; }

// The position of the first branch opcode in [from, end), or `end`. Eight bytes are
// tested at a time: a byte is E8 or E9 exactly when it differs from E8 in bit 0 at
// most, and the lowest zero byte of a word is found without a branch per byte.
[[nodiscard]] std::size_t next_branch_opcode(const std::uint8_t* data, std::size_t from, std::size_t end) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  std::size_t i = from;
  for (; i + 8 <= end; i += 8) {
    const std::uint64_t other_bits = (load_le<std::uint64_t>(data + i) ^ (0xE8 * ONES)) & (0xFE * ONES);
    // Flags the bytes that are zero; only flags above the lowest zero byte can be false.
    const std::uint64_t zero_bytes = (other_bits - ONES) & ~other_bits & HIGHS;
    if (zero_bytes != 0) return i + static_cast<std::size_t>(std::countr_zero(zero_bytes)) / 8;
  }
  while (i < end && !is_branch_opcode(data[i])) ++i;
  return i;
}

// Near branches within +-16 MiB have an operand whose top byte is all zeros or ones.
[[nodiscard]] bool is_sign_byte(std::uint8_t byte) { return byte == 0x00 || byte == 0xFF; }

// The state mask as seen from an opcode `distance` bytes after the previous one: it
// remembers which of the last few positions held opcodes that were left alone.
[[nodiscard]] std::uint32_t advance_mask(std::uint32_t mask, std::uint32_t distance) {
  // Each byte shifts both nibbles up by one and drops what leaves them, so after
  // `distance` bytes only the bits that had room are left, `distance` higher.
  static constexpr std::array<std::uint32_t, 4> SURVIVING = {0xFF, 0x77, 0x33, 0x11};
  if (distance >= SURVIVING.size()) return 0;
  return (mask & SURVIVING[distance]) << distance;
}

// Converts one operand between relative and absolute form. When the byte the mask
// points at would itself read as a sign byte, the conversion is folded once more so
// that decoding can tell the two cases apart.
[[nodiscard]] std::uint32_t convert_operand(std::uint32_t source, std::uint32_t mask, std::uint32_t next_instruction,
                                            BcjDirection direction) {
  for (;;) {
    const std::uint32_t dest =
        direction == BcjDirection::Encode ? source + next_instruction : source - next_instruction;
    if (mask == 0) return dest;
    const std::uint32_t bit_number = BIT_NUMBER[(mask >> 1) & 7];
    const std::uint32_t shift = 24 - 8 * bit_number;
    if (!is_sign_byte(static_cast<std::uint8_t>(dest >> shift))) return dest;
    source = dest ^ static_cast<std::uint32_t>((std::uint64_t{1} << (32 - 8 * bit_number)) - 1);
  }
}

// Flags (0x80) each zero byte of `word`. Unlike the test in `next_branch_opcode`,
// no borrow runs from one byte into the next, so every flag is exact.
[[nodiscard]] constexpr std::uint64_t zero_byte_flags(std::uint64_t word) {
  constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7F;
  return ~(((word & LOWS) + LOWS) | word | LOWS);
}

// The bytes read to test the eight positions starting at one address: their
// opcodes and the top bytes of their operands.
constexpr std::size_t CANDIDATE_WINDOW = 8 + INSTRUCTION_LEN - 1;

// Flags the eight positions from `data` that hold a branch opcode whose operand
// ends in a sign byte. On data that is not code almost every word has none, so
// the detection test skips such words without looking at a single opcode.
[[nodiscard]] std::uint64_t candidate_flags(const std::uint8_t* data) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  const std::uint64_t opcodes = load_le<std::uint64_t>(data);
  const std::uint64_t tops = load_le<std::uint64_t>(data + INSTRUCTION_LEN - 1);
  return zero_byte_flags((opcodes ^ (0xE8 * ONES)) & (0xFE * ONES)) &
         (zero_byte_flags(tops) | zero_byte_flags(~tops));
}

void store_operand(std::uint8_t* operand, std::uint32_t value) {
  operand[0] = static_cast<std::uint8_t>(value);
  operand[1] = static_cast<std::uint8_t>(value >> 8);
  operand[2] = static_cast<std::uint8_t>(value >> 16);
  // Only bit 24 survives, stretched over the whole top byte, so the result is again
  // a sign byte and decoding sees the same candidates as encoding did.
  operand[3] = (value >> 24) & 1 ? 0xFF : 0x00;
}

}  // namespace

void bcj_x86(std::span<std::uint8_t> buffer, std::uint32_t position, BcjDirection direction) {
  if (buffer.size() < INSTRUCTION_LEN) return;
  std::uint32_t mask = 0;
  std::uint32_t last_opcode = position - static_cast<std::uint32_t>(INSTRUCTION_LEN);
  // Only opcodes move the state: the bytes between them are skipped in one go.
  const std::size_t last_start = buffer.size() - INSTRUCTION_LEN;
  std::size_t i = 0;
  while ((i = next_branch_opcode(buffer.data(), i, last_start + 1)) <= last_start) {
    const std::uint32_t current = position + static_cast<std::uint32_t>(i);
    mask = advance_mask(mask, current - last_opcode);
    last_opcode = current;
    const std::uint8_t top = buffer[i + 4];
    if (!is_sign_byte(top) || !ALLOWED[(mask >> 1) & 7] || (mask >> 1) >= 16) {
      ++i;
      mask |= is_sign_byte(top) ? 0x11 : 0x01;
      continue;
    }
    const std::uint32_t operand = load_le<std::uint32_t>(&buffer[i + 1]);
    store_operand(&buffer[i + 1],
                  convert_operand(operand, mask, current + static_cast<std::uint32_t>(INSTRUCTION_LEN), direction));
    i += INSTRUCTION_LEN;
    mask = 0;
  }
}

bool looks_like_x86(Bytes chunk) {
  std::size_t hits = 0;
  std::size_t zero_operands = 0;
  // A candidate before `next` lies in the operand of the previous hit and is not one.
  std::size_t next = 0;
  const auto count = [&](std::size_t at) {
    if (at < next) return;
    ++hits;
    if (load_le<std::uint32_t>(&chunk[at + 1]) == 0) ++zero_operands;
    next = at + INSTRUCTION_LEN;
  };
  std::size_t i = 0;
  for (; i + CANDIDATE_WINDOW <= chunk.size(); i += 8) {
    for (std::uint64_t flags = candidate_flags(chunk.data() + i); flags != 0; flags &= flags - 1) {
      count(i + static_cast<std::size_t>(std::countr_zero(flags)) / 8);
    }
  }
  for (; i + INSTRUCTION_LEN <= chunk.size(); ++i) {
    if (is_branch_opcode(chunk[i]) && is_sign_byte(chunk[i + 4])) count(i);
  }
  // Padding and data tables are full of E8 00 00 00 00; code rarely is.
  return hits >= 16 && 4 * zero_operands < hits;
}

}  // namespace kelp::packs
