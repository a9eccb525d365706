/*
 * Walks a zip's central directory from the offset its end record gives, inflating nothing, so each
 * pair is what the directory claims about a member, not a checked fact.
 */
#include "xform/container_scanners.hpp"
#include "xform/transform.hpp"

namespace kelp {
namespace {

constexpr std::uint32_t ENTRY_SIGNATURE = 0x02014B50;
constexpr std::size_t ENTRY_LEN = 46;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::uint32_t SIZE_MARKER = 0xFFFFFFFF;

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint32_t>> zip_member_sums(Bytes file) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sums;
  const std::optional<std::size_t> end = container::find_zip_end_record(file);
  if (!end) return sums;
  const auto count = load_le<std::uint16_t>(file.data() + *end + 10);
  std::size_t entry = load_le<std::uint32_t>(file.data() + *end + 16);
  for (std::uint16_t i = 0; i < count; ++i) {
    // The offset comes from the file, so it is compared first: past the end, the subtraction would
    // wrap around and pass.
    if (entry > file.size() || file.size() - entry < ENTRY_LEN) break;
    const std::uint8_t* at = file.data() + entry;
    if (load_le<std::uint32_t>(at) != ENTRY_SIGNATURE) break;
    const auto method = load_le<std::uint16_t>(at + 10);
    const auto crc = load_le<std::uint32_t>(at + 16);
    const auto size = load_le<std::uint32_t>(at + 24);
    if (method == DEFLATED && size != 0 && size != SIZE_MARKER) sums.emplace_back(size, crc);
    // Name, extra field and comment follow the fixed part: lengths 5, 0 and 0 move on 51 bytes.
    entry += ENTRY_LEN + std::size_t{load_le<std::uint16_t>(at + 28)} + load_le<std::uint16_t>(at + 30) +
             load_le<std::uint16_t>(at + 32);
  }
  return sums;
}

}  // namespace kelp
