// The archive's byte encoding, shared by the index and the metadata extension:
// fields in order, integers little-endian, sequences and byte strings as a u64
// count and their elements, read through a bounds-checked cursor whose decoded
// memory is taken from a budget first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/index.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::archive::encoding {

inline void put_byte_string(ByteVector& out, Bytes bytes) {
  append_le<std::uint64_t>(out, bytes.size());
  append_bytes(out, bytes);
}

template <class T, class PutOne>
void put_sequence(ByteVector& out, const std::vector<T>& elements, const PutOne& put_one) {
  append_le<std::uint64_t>(out, elements.size());
  for (const T& element : elements) put_one(out, element);
}

inline Error end_of_input() { return Error("io error: unexpected end of file"); }

// A bounds-checked cursor over the encoded index.
class Reader {
 public:
  Reader(Bytes input, MemoryBudget& budget) : input_(input), budget_(budget) {}

  [[nodiscard]] std::size_t remaining() const { return input_.size() - at_; }

  // Takes `bytes` of decoded memory from the budget.
  Result<void> charge(std::uint64_t bytes) {
    if (!budget_.take(bytes)) return fail("out of memory budget");
    return {};
  }

  Result<Bytes> take(std::uint64_t n) {
    if (n > remaining()) return fail(end_of_input());
    const Bytes out = input_.subspan(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }

  template <class T>
  Result<T> integer() {
    const Bytes bytes = KELP_TRY(take(sizeof(T)));
    return load_le<T>(bytes.data());
  }

  Result<std::int64_t> i64() { return static_cast<std::int64_t>(KELP_TRY(integer<std::uint64_t>())); }

  Result<bool> boolean() {
    const auto byte = KELP_TRY(integer<std::uint8_t>());
    if (byte > 1) {
      return fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(byte));
    }
    return byte == 1;
  }

  Result<Digest> digest() {
    const Bytes bytes = KELP_TRY(take(sizeof(Digest)));
    Digest out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }

  // The u32 number of an enum variant, checked against the enum's `variants`.
  Result<std::uint32_t> variant_number(std::uint32_t variants) {
    const auto number = KELP_TRY(integer<std::uint32_t>());
    if (number >= variants) {
      return fail("invalid value: integer `" + std::to_string(number) + "`, expected variant index 0 <= i < " +
                  std::to_string(variants));
    }
    return number;
  }

  Result<Bytes> byte_string() { return take(KELP_TRY(integer<std::uint64_t>())); }

  Result<std::string> text() {
    const Bytes bytes = KELP_TRY(byte_string());
    KELP_TRY(charge(bytes.size()));
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  Bytes input_;
  std::size_t at_ = 0;
  MemoryBudget& budget_;
};

// A sequence of variable-length elements, each read by `read_one` from at least
// `min_encoded` bytes. The vector is reserved once: no more elements than the rest
// of the input can hold will ever decode, so it never grows again.
template <class T, class ReadOne>
Result<std::vector<T>> read_sequence(Reader& in, std::size_t min_encoded, const ReadOne& read_one) {
  const auto count = KELP_TRY(in.integer<std::uint64_t>());
  const std::uint64_t room = std::min<std::uint64_t>(count, in.remaining() / min_encoded);
  KELP_TRY(in.charge(room * sizeof(T)));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(room));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(KELP_TRY(read_one(in)));
  return out;
}

// A sequence of records that are always `record_size` bytes and cannot fail to
// decode: the whole run is bounds-checked once, then parsed without further checks.
// Elements that are not all present end the input early, as they would one by one.
template <class T, std::size_t record_size, class Parse>
Result<std::vector<T>> read_fixed_records(Reader& in, const Parse& parse) {
  const auto count = KELP_TRY(in.integer<std::uint64_t>());
  if (count > in.remaining() / record_size) return fail(end_of_input());
  const Bytes bytes = KELP_TRY(in.take(count * record_size));
  KELP_TRY(in.charge(count * sizeof(T)));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::size_t at = 0; at < bytes.size(); at += record_size) out.push_back(parse(bytes.data() + at));
  return out;
}

}  // namespace kelp::archive::encoding
