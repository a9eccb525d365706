/*
 * Turns a sequence of mostly zero corrections into range-coded bytes and back. The writer only
 * gathers items while values arrive, because the presence flags that lead the stream are not known
 * until the last push; `finish` then codes everything at once. The reader decodes on demand, so
 * `next` must be asked for the same kinds in the same order as `push` received them.
 */
#include "quillon/corrections.hpp"

#include <limits>

namespace kelp::quillon {
namespace {

// Every kind has a flag context and two integer context sets; one more context
// serves the presence flags of all kinds.
struct KindContexts {
  BitContext flag;
  IntContexts values;
  IntContexts runs;
};

std::size_t index_of(Kind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// The sum is formed in 64 bits so that an overflow is seen instead of wrapping. With a prediction
// of 100, a difference of 11 has step 5 and gives 105, and 6 has step 3 and gives 97.
bool apply_difference(std::uint32_t predicted, std::uint32_t difference, std::uint32_t& actual) {
  const std::uint64_t step = difference / 2;
  if (difference % 2 == 1) {
    const std::uint64_t raised = std::uint64_t{predicted} + step;
    if (raised > std::numeric_limits<std::uint32_t>::max()) return false;
    actual = static_cast<std::uint32_t>(raised);
    return true;
  }
  if (step > predicted) return false;
  actual = static_cast<std::uint32_t>(predicted - step);
  return true;
}

void CorrectionWriter::push(Kind kind, std::uint32_t value) {
  const std::size_t k = index_of(kind);
  if (value != 0) {
    present_[k] = true;
    open_run_[k] = 0;
    items_.push_back({kind, value, false});
    return;
  }
  // A run stays open while other kinds are pushed, and its item keeps the place of its first zero.
  // The reader decodes the run when it asks for that zero, so both sides meet the items in the
  // same order.
  if (open_run_[k] != 0) {
    ++items_[static_cast<std::size_t>(open_run_[k] - 1)].value;
    return;
  }
  items_.push_back({kind, 1, true});
  open_run_[k] = static_cast<std::int64_t>(items_.size());
}

std::vector<std::uint8_t> CorrectionWriter::finish() && {
  BinaryEncoder encoder;
  BitContext presence;
  std::array<KindContexts, KIND_COUNT> contexts{};
  for (bool present : present_) encoder.encode_bit(presence, present ? 1 : 0);
  for (const Item& item : items_) {
    const std::size_t k = index_of(item.kind);
    if (!present_[k]) continue;
    KindContexts& c = contexts[k];
    encoder.encode_bit(c.flag, item.run ? 1 : 0);
    // Values and run lengths are at least 1 here, so one less is coded: a run of 5 zeros is stored
    // as 4.
    encoder.encode_int(item.run ? c.runs : c.values, item.value - 1);
  }
  return std::move(encoder).finish();
}

CorrectionReader::CorrectionReader(std::span<const std::uint8_t> coded)
    : decoder_(coded), flags_(KIND_COUNT), values_(KIND_COUNT), runs_(KIND_COUNT) {
  BitContext presence;
  for (KindState& state : kinds_) state.present = decoder_.decode_bit(presence) == 1;
}

std::uint32_t CorrectionReader::next(Kind kind) {
  const std::size_t k = index_of(kind);
  KindState& state = kinds_[k];
  if (!state.present) return 0;
  if (state.pending_zeros > 0) {
    --state.pending_zeros;
    return 0;
  }
  if (decoder_.decode_bit(flags_[k]) == 1) {
    // The zero returned now is the first of the run, so the stored length less one is exactly the
    // number still owed.
    state.pending_zeros = decoder_.decode_int(runs_[k]);
    return 0;
  }
  // A damaged stream can code 2^32 - 1, whose successor wraps to 0; the caller's
  // checks reject what that describes.
  return decoder_.decode_int(values_[k]) + 1;
}

}  // namespace kelp::quillon
