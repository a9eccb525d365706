/*
 * Packs the replay parameters into a compact bit record followed by the coded corrections, and
 * reads such a record back. Writer and reader have no field tags: they agree only through the
 * order and width of the fields, so a change to one needs the same change in the other. The hash
 * scheme comes first because it selects the defaults of the mask and shift after it. Reading past
 * the end gives zero bits, so fields are taken without checks and the whole result is judged once
 * at the end.
 */
#include "quillon/deflate_params.hpp"

#include <bit>

#include "quillon/bit_io.hpp"

namespace kelp::quillon {
namespace {

constexpr unsigned MAX_LENGTH = 258;
constexpr std::uint16_t ZLIB_MASK = 0x7FFF;  // zlib's default memory level
constexpr std::uint32_t ZLIB_SHIFT = 5;
constexpr std::uint16_t ZLIB_CAPACITY = 16383;
constexpr std::uint32_t ZLIB_SHORTEST = 3;

// The settings of a match finder that share one code in the record.
struct Search {
  Matching matching;
  std::uint32_t nice_length;
  std::uint16_t good_length;
  std::uint16_t max_lazy;
  bool operator==(const Search&) const = default;
};
// Codes 0-8 are the configuration rows; then the greedy search without a row and
// the search of a stream without references.
constexpr unsigned SEARCH_NO_ROW = CONFIGURATION_ROWS.size();
constexpr unsigned SEARCH_NONE = SEARCH_NO_ROW + 1;
constexpr unsigned SEARCH_OTHER = 15;
// Codes above SEARCH_NONE fall into the last return too, so `read_header` tells them apart before
// it calls this.
Search search_of(unsigned code) {
  if (code < CONFIGURATION_ROWS.size()) {
    const ConfigurationRow& row = CONFIGURATION_ROWS[code];
    return {row.matching, row.nice_length, row.good_length, row.max_lazy};
  }
  if (code == SEARCH_NO_ROW) return {Matching::Greedy, MAX_LENGTH, 0, 0};
  return {Matching::Greedy, 0, 0, 0};
}

// A scheme other than Zlib has 0 as its usual mask and shift, so leaving these fields at 0 costs
// one bit each.
std::uint16_t default_mask(HashScheme scheme) { return scheme == HashScheme::Zlib ? ZLIB_MASK : 0; }
std::uint32_t default_shift(HashScheme scheme) { return scheme == HashScheme::Zlib ? ZLIB_SHIFT : 0; }

class Packer {
 public:
  void bits(std::uint32_t value, unsigned count) { out_.put(value, count); }
  // A 5-bit length, then the bits below the leading one.
  void sized(std::uint32_t value) {
    // The leading one is implied by the width and not stored. For 5 the width is 3 and the two
    // bits 01 follow, 7 bits in all; 0 and 1 are told apart by the width alone and take 5 bits.
    const unsigned width = static_cast<unsigned>(std::bit_width(value));
    out_.put(width, 5);
    if (width > 1) out_.put(value & ((1u << (width - 1)) - 1), width - 1);
  }
  // One bit when `value` is the usual one, otherwise that bit and the value.
  void usual(std::uint32_t value, std::uint32_t usual_value, unsigned count) {
    out_.put(value == usual_value ? 0 : 1, 1);
    if (value != usual_value) out_.put(value, count);
  }
  void usual_sized(std::uint32_t value, std::uint32_t usual_value) {
    out_.put(value == usual_value ? 0 : 1, 1);
    if (value != usual_value) sized(value);
  }
  [[nodiscard]] std::vector<std::uint8_t> finish() && {
    out_.align();
    return out_.take_bytes();
  }

 private:
  BitWriter out_;
};

class Unpacker {
 public:
  explicit Unpacker(std::span<const std::uint8_t> bytes) : in_(bytes, 0) {}

  std::uint32_t bits(unsigned count) { return in_.take(count); }
  std::uint32_t sized() {
    const unsigned width = in_.take(5);
    if (width <= 1) return width;
    return (1u << (width - 1)) | in_.take(width - 1);
  }
  std::uint32_t usual(std::uint32_t usual_value, unsigned count) { return in_.take(1) == 0 ? usual_value : in_.take(count); }
  std::uint32_t usual_sized(std::uint32_t usual_value) { return in_.take(1) == 0 ? usual_value : sized(); }
  // The bytes after the packed bits; empty when the bits ran past the record.
  [[nodiscard]] bool rest(std::span<const std::uint8_t>& bytes) {
    // Fields read past the record came out as zeros without any error, so this is where a record
    // cut short within its packed bits is noticed.
    if (in_.overrun()) return false;
    // The packed part was padded to a whole byte, so the position is rounded up: after 41 bits the
    // rest starts at byte 6.
    const std::size_t start = (in_.position() + 7) / 8;
    bytes = in_.input().subspan(start);
    return true;
  }

 private:
  BitReader in_;
};

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. 300
// becomes 0xAC 0x02, and 0 still takes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

bool take_varint(std::span<const std::uint8_t>& bytes, std::uint64_t& value) {
  value = 0;
  // Shifts run from 0 to 63, so at most ten bytes are read. Running out of bytes, or a tenth byte
  // that still announces another, ends in failure. The caller's span is advanced past what was
  // read.
  for (unsigned shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
    const std::uint8_t byte = bytes.front();
    bytes = bytes.subspan(1);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Finds the code whose four settings equal those of `p`. The rows' `bound` takes no part in the
// comparison, which is why `max_chain` is written as a field of its own. Settings that match no
// code give SEARCH_OTHER and are then spelled out in full.
unsigned search_code(const DeflateParams& p) {
  const Search search{p.matching, p.nice_length, p.good_length, p.max_lazy};
  for (unsigned code = 0; code <= SEARCH_NONE; ++code)
    if (search_of(code) == search) return code;
  return SEARCH_OTHER;
}

// Fields the estimator can produce; anything else comes from damaged data and
// would send the replay outside its tables.
bool plausible(const DeflateParams& p) {
  if (static_cast<unsigned>(p.hash_scheme) > 7 || static_cast<unsigned>(p.matching) > 1) return false;
  // The stored field has 4 bits and can hold 0 to 15, so window sizes below 9 bits have to be
  // refused here. Without a hash scheme the window bits are not checked.
  if (p.hash_scheme != HashScheme::None && (p.window_bits < 9 || p.window_bits > 15)) return false;
  if (p.hash_scheme == HashScheme::Zlib && (p.hash_shift == 0 || p.hash_mask == 0)) return false;
  // Many fields can hold more than their range: 9 bits reach 511 where lengths end at 258, the
  // 3-bit tag reaches 7 where 4 is the last, and a sized value can be far above 4096 or 32768.
  return p.nice_length <= MAX_LENGTH && p.good_length <= MAX_LENGTH && p.max_lazy <= MAX_LENGTH &&
         p.shortest_length <= MAX_LENGTH && p.longest_length3_distance <= 32768 && p.max_chain <= 4096 &&
         p.add_policy.tag <= 4 && p.add_policy.limit <= MAX_LENGTH && p.block_capacity > 0 && p.match_mode <= 3 &&
         p.strategy <= 3 && p.hash_shift <= 15;
}

}  // namespace

std::vector<std::uint8_t> write_header(const DeflateParams& p, std::span<const std::uint8_t> coded) {
  Packer out;
  out.bits(static_cast<std::uint32_t>(p.hash_scheme), 3);
  out.usual(p.hash_mask, default_mask(p.hash_scheme), 16);
  out.usual(p.hash_shift, default_shift(p.hash_scheme), 4);
  out.bits(p.window_bits, 4);
  // Known settings cost these 4 bits only; the escape code adds 28 more for the four fields.
  const unsigned search = search_code(p);
  out.bits(search, 4);
  if (search == SEARCH_OTHER) {
    out.bits(static_cast<std::uint32_t>(p.matching), 1);
    out.bits(p.nice_length, 9);
    out.bits(p.good_length, 9);
    out.bits(p.max_lazy, 9);
  }
  out.sized(p.longest_length3_distance);
  out.sized(p.max_chain);
  out.usual(p.shortest_length, ZLIB_SHORTEST, 9);
  out.bits(p.add_policy.tag, 3);
  out.usual(p.add_policy.limit, 0, 9);
  out.usual_sized(p.block_capacity, ZLIB_CAPACITY);
  out.bits(p.match_mode, 2);
  out.bits(p.strategy, 2);
  out.bits(p.reaches_start ? 1 : 0, 1);
  out.bits(p.far_matches ? 1 : 0, 1);
  out.bits(p.zlib_compatible ? 1 : 0, 1);
  std::vector<std::uint8_t> record = std::move(out).finish();
  // The length is taken from `coded` itself and starts on a byte boundary, since `finish` has
  // aligned the packed bits.
  put_varint(record, coded.size());
  record.insert(record.end(), coded.begin(), coded.end());
  return record;
}

Expected<Header> read_header(std::span<const std::uint8_t> record) {
  Unpacker in(record);
  Header header;
  DeflateParams& p = header.params;
  p.hash_scheme = static_cast<HashScheme>(in.bits(3));
  // The scheme must already be set here, because it decides which mask a single 0 bit stands for.
  p.hash_mask = static_cast<std::uint16_t>(in.usual(default_mask(p.hash_scheme), 16));
  p.hash_shift = in.usual(default_shift(p.hash_scheme), 4);
  p.window_bits = in.bits(4);
  const unsigned search = in.bits(4);
  if (search == SEARCH_OTHER) {
    p.matching = static_cast<Matching>(in.bits(1));
    p.nice_length = in.bits(9);
    p.good_length = static_cast<std::uint16_t>(in.bits(9));
    p.max_lazy = static_cast<std::uint16_t>(in.bits(9));
  } else if (search <= SEARCH_NONE) {
    const Search s = search_of(search);
    p.matching = s.matching;
    p.nice_length = s.nice_length;
    p.good_length = s.good_length;
    p.max_lazy = s.max_lazy;
  } else {
    // Codes 11 to 14 have no meaning in the record.
    return deflate_error(ErrorKind::InvalidDeflate, "Reconstruction failed");
  }
  p.longest_length3_distance = in.sized();
  p.max_chain = in.sized();
  p.shortest_length = in.usual(ZLIB_SHORTEST, 9);
  p.add_policy.tag = static_cast<std::uint16_t>(in.bits(3));
  p.add_policy.limit = static_cast<std::uint16_t>(in.usual(0, 9));
  // Kept at full width until the final check. A coded 65537 would become 1 in the 16-bit field and
  // pass `plausible`, so the range is tested on this copy.
  const std::uint32_t capacity = in.usual_sized(ZLIB_CAPACITY);
  p.block_capacity = static_cast<std::uint16_t>(capacity);
  p.match_mode = static_cast<std::uint8_t>(in.bits(2));
  p.strategy = static_cast<std::uint8_t>(in.bits(2));
  p.reaches_start = in.bits(1) == 1;
  p.far_matches = in.bits(1) == 1;
  p.zlib_compatible = in.bits(1) == 1;

  std::span<const std::uint8_t> rest;
  std::uint64_t length = 0;
  // The order of the tests matters: `rest` must be set before the length is taken from its front,
  // and only then does its size count the coded bytes alone. Requiring equality refuses both
  // missing and surplus bytes.
  if (!in.rest(rest) || !take_varint(rest, length) || length != rest.size() || capacity > 0xFFFF || !plausible(p))
    return deflate_error(ErrorKind::InvalidDeflate, "Reconstruction failed");
  header.coded = rest;
  return header;
}

}  // namespace kelp::quillon
