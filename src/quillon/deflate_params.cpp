#include "quillon/deflate_params.hpp"

#include <limits>

namespace kelp::quillon {
namespace {

constexpr unsigned MAX_LENGTH = 258;

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next field, which must not exceed `max`; false on a damaged record.
  template <class T>
  [[nodiscard]] bool field(T& value, std::uint64_t max) {
    std::uint64_t v = 0;
    if (!varint(v) || v > max) return false;
    value = static_cast<T>(v);
    return true;
  }
  [[nodiscard]] bool flag(bool& value) {
    std::uint8_t v = 0;
    if (!field(v, 1)) return false;
    value = v == 1;
    return true;
  }
  [[nodiscard]] bool bytes(std::span<const std::uint8_t>& out) {
    std::uint64_t length = 0;
    if (!varint(length) || length > bytes_.size() - position_) return false;
    out = bytes_.subspan(position_, length);
    position_ += length;
    return true;
  }
  [[nodiscard]] bool at_end() const { return position_ == bytes_.size(); }

 private:
  [[nodiscard]] bool varint(std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (position_ == bytes_.size()) return false;
      const std::uint8_t byte = bytes_[position_++];
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Fields the estimator can produce; anything else comes from damaged data and
// would send the replay outside its tables.
bool plausible(const DeflateParams& p) {
  if (p.hash_scheme != HashScheme::None && (p.window_bits < 9 || p.window_bits > 15)) return false;
  if (p.hash_scheme == HashScheme::Zlib && (p.hash_shift == 0 || p.hash_mask == 0)) return false;
  return p.nice_length <= MAX_LENGTH && p.good_length <= MAX_LENGTH && p.max_lazy <= MAX_LENGTH &&
         p.add_policy.limit <= MAX_LENGTH && p.block_capacity > 0;
}

}  // namespace

std::vector<std::uint8_t> write_header(const DeflateParams& p, std::span<const std::uint8_t> coded) {
  std::vector<std::uint8_t> out;
  out.reserve(32 + coded.size());
  for (std::uint64_t field :
       {std::uint64_t{static_cast<std::uint16_t>(p.hash_scheme)}, std::uint64_t{p.hash_mask}, std::uint64_t{p.hash_shift},
        std::uint64_t{p.window_bits}, std::uint64_t{p.nice_length}, std::uint64_t{p.longest_length3_distance},
        std::uint64_t{p.max_chain}, std::uint64_t{p.shortest_length}, std::uint64_t{p.add_policy.tag},
        std::uint64_t{p.add_policy.limit}, std::uint64_t{p.block_capacity},
        std::uint64_t{static_cast<std::uint16_t>(p.matching)}, std::uint64_t{p.good_length}, std::uint64_t{p.max_lazy},
        std::uint64_t{p.match_mode}, std::uint64_t{p.strategy}, std::uint64_t{p.reaches_start},
        std::uint64_t{p.far_matches}, std::uint64_t{p.zlib_compatible}})
    put_varint(out, field);
  put_varint(out, coded.size());
  out.insert(out.end(), coded.begin(), coded.end());
  return out;
}

Expected<Header> read_header(std::span<const std::uint8_t> record) {
  RecordReader in(record);
  Header header;
  DeflateParams& p = header.params;
  const bool read = in.field(p.hash_scheme, 7) && in.field(p.hash_mask, 0xFFFF) && in.field(p.hash_shift, 15) &&
                    in.field(p.window_bits, 15) && in.field(p.nice_length, MAX_LENGTH) &&
                    in.field(p.longest_length3_distance, 32768) && in.field(p.max_chain, 4096) &&
                    in.field(p.shortest_length, MAX_LENGTH) && in.field(p.add_policy.tag, 4) &&
                    in.field(p.add_policy.limit, 0xFFFF) && in.field(p.block_capacity, 0xFFFF) &&
                    in.field(p.matching, 1) && in.field(p.good_length, 0xFFFF) && in.field(p.max_lazy, 0xFFFF) &&
                    in.field(p.match_mode, 3) && in.field(p.strategy, 3) && in.flag(p.reaches_start) &&
                    in.flag(p.far_matches) && in.flag(p.zlib_compatible) && in.bytes(header.coded);
  if (!read || !in.at_end() || !plausible(p))
    return deflate_error(ErrorKind::InvalidDeflate, "Reconstruction failed");
  return header;
}

}  // namespace kelp::quillon
