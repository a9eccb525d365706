// The correction data of one piece: the values by which the real stream departs
// from the replay, in the order the walk produces them, coded with the binary
// coder. Almost every value is zero, so zeros of a kind are merged into runs and a
// kind that is all zeros costs one presence bit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quillon/binary_coder.hpp"

namespace kelp::quillon {

// What a correction corrects; the numbers are part of the format (9 is unused).
enum class Kind : std::uint8_t {
  TokenCount = 0,
  BlockType = 1,
  Length = 2,
  Distance = 3,                // distance of a reference whose length was right
  DistanceAfterLength = 4,     // distance of a reference whose length was corrected
  CodeLengthCode = 5,          // HCLEN, then the code-length code's lengths
  StepKind = 6,
  StepCount = 7,
  StepValue = 8,
  Hlit = 10,
  Hdist = 11,
  StoredLength = 12,
  Final = 13,
  PieceEnd = 14,
  LiteralProposed = 15,        // 1: a reference follows the proposed literal
  ReferenceProposed = 16,      // 1: a literal follows the proposed reference
};

inline constexpr std::size_t KIND_COUNT = 17;

// 0 when `actual` equals `predicted`; odd values raise the prediction, even
// values lower it.
[[nodiscard]] inline std::uint32_t signed_difference(std::uint32_t actual, std::uint32_t predicted) {
  return actual > predicted ? 2 * (actual - predicted) + 1 : 2 * (predicted - actual);
}

// The value `signed_difference` coded against `predicted`; false when it names a
// value below 0 or above 2^32 - 1, which damaged data can.
[[nodiscard]] bool apply_difference(std::uint32_t predicted, std::uint32_t difference, std::uint32_t& actual);

// Collects a piece's corrections as analysis produces them.
class CorrectionWriter {
 public:
  void push(Kind kind, std::uint32_t value);
  // The coded bytes: presence flags, then every item in order.
  [[nodiscard]] std::vector<std::uint8_t> finish() &&;

 private:
  struct Item {
    Kind kind;
    std::uint32_t value;  // a non-zero value, or the length of a run of zeros
    bool run;
  };
  std::vector<Item> items_;
  std::array<std::int64_t, KIND_COUNT> open_run_{};  // index + 1 of a kind's open run item
  std::array<bool, KIND_COUNT> present_{};
};

// Hands back a piece's corrections in the order they were written. Damaged bytes
// give wrong values, never a failure; the caller checks what they describe.
class CorrectionReader {
 public:
  explicit CorrectionReader(std::span<const std::uint8_t> coded);

  [[nodiscard]] std::uint32_t next(Kind kind);

 private:
  struct KindState {
    bool present = false;
    std::uint64_t pending_zeros = 0;
  };
  BinaryDecoder decoder_;
  std::array<KindState, KIND_COUNT> kinds_{};
  std::vector<BitContext> flags_;
  std::vector<IntContexts> values_;
  std::vector<IntContexts> runs_;
};

}  // namespace kelp::quillon
