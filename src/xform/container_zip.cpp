#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <oneapi/tbb/parallel_for.h>

#include "xform/container_scanners.hpp"

namespace kelp::xform::container {
namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054B50;
constexpr std::uint32_t ENTRY_SIGNATURE = 0x02014B50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034B50;
constexpr std::size_t END_LEN = 22;
constexpr std::size_t LONGEST_COMMENT = 65535;
constexpr std::size_t ENTRY_LEN = 46;
constexpr std::size_t LOCAL_LEN = 30;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 8;
// The "too large, see the zip64 record" markers.
constexpr std::uint16_t COUNT_MARKER = 0xFFFF;
constexpr std::uint32_t SIZE_MARKER = 0xFFFFFFFF;
// A member is inflated for the loose-file check only up to this much plain data:
// loose files that large are rare, and a bomb would take long to inflate.
constexpr std::size_t MATCH_INFLATE_LIMIT = 67108864;
constexpr std::size_t INFLATE_STEP = 65536;

// The compressed bytes [start, start + size) of a deflated member.
struct Member {
  std::size_t start = 0;
  std::size_t size = 0;
};

std::uint16_t u16_at(Bytes file, std::size_t at) { return load_le<std::uint16_t>(file.data() + at); }
std::uint32_t u32_at(Bytes file, std::size_t at) { return load_le<std::uint32_t>(file.data() + at); }

bool local_header_at(Bytes file, std::size_t at) {
  return at <= file.size() && file.size() - at >= LOCAL_LEN && u32_at(file, at) == LOCAL_SIGNATURE;
}

// The central directory as the end record describes it: the offsets of its
// entries, up to the first that is not a whole entry inside the file.
struct CentralDirectory {
  std::vector<std::size_t> entries;
  bool complete = false;  // every entry the end record counts is there
  bool zip64 = false;     // the end record's count or offset is a zip64 marker
};

std::optional<std::size_t> find_end_record(Bytes file) {
  if (file.size() < END_LEN) return std::nullopt;
  const std::size_t last = file.size() - END_LEN;
  const std::size_t first = last > LONGEST_COMMENT ? last - LONGEST_COMMENT : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (u32_at(file, at) == END_SIGNATURE) return at;
  }
  return std::nullopt;
}

// Nothing when the file has no end record.
std::optional<CentralDirectory> central_directory(Bytes file) {
  const std::optional<std::size_t> end = find_end_record(file);
  if (!end) return std::nullopt;
  const std::uint16_t count = u16_at(file, *end + 10);
  const std::uint32_t offset = u32_at(file, *end + 16);
  CentralDirectory directory;
  directory.zip64 = count == COUNT_MARKER || offset == SIZE_MARKER;
  std::size_t entry = offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (entry > file.size() || file.size() - entry < ENTRY_LEN || u32_at(file, entry) != ENTRY_SIGNATURE) {
      return directory;
    }
    directory.entries.push_back(entry);
    entry += ENTRY_LEN + std::size_t{u16_at(file, entry + 28)} + u16_at(file, entry + 30) + u16_at(file, entry + 32);
  }
  directory.complete = true;
  return directory;
}

// The members the central directory lists; nothing when there is no usable
// directory (no end record, zip64 markers, or an entry that is not where it should
// be).
std::optional<std::vector<Member>> central_members(Bytes file) {
  const std::optional<CentralDirectory> directory = central_directory(file);
  if (!directory || directory->zip64 || !directory->complete) return std::nullopt;
  std::vector<Member> members;
  for (const std::size_t entry : directory->entries) {
    const std::uint16_t method = u16_at(file, entry + 10);
    const std::uint32_t size = u32_at(file, entry + 20);
    const std::size_t local = u32_at(file, entry + 42);
    if (method == DEFLATED && size != 0 && size != SIZE_MARKER && local_header_at(file, local)) {
      const std::size_t start = local + LOCAL_LEN + u16_at(file, local + 26) + u16_at(file, local + 28);
      if (start <= file.size() && file.size() - start >= size) members.push_back({start, size});
    }
  }
  return members;
}

// The members found by walking the local headers from the start of the file; the
// walk ends at the first member whose size only a data descriptor tells.
std::vector<Member> local_members(Bytes file) {
  std::vector<Member> members;
  for (std::size_t at = 0; local_header_at(file, at);) {
    if ((u16_at(file, at + 6) & DATA_DESCRIPTOR_FLAG) != 0) break;
    const std::uint16_t method = u16_at(file, at + 8);
    const std::uint32_t size = u32_at(file, at + 18);
    const std::size_t start = at + LOCAL_LEN + u16_at(file, at + 26) + u16_at(file, at + 28);
    if (start > file.size() || file.size() - start < size) break;
    if (method == DEFLATED && size != 0) members.push_back({start, size});
    at = start + size;
  }
  return members;
}

// The members sorted by start, each member dropped that overlaps one kept before.
std::vector<Member> without_overlaps(std::vector<Member> members) {
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.start < b.start; });
  std::vector<Member> kept;
  for (const Member& member : members) {
    if (kept.empty() || member.start >= kept.back().start + kept.back().size) kept.push_back(member);
  }
  return kept;
}

struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

// The length and CRC-32 of what a raw deflate stream inflates to, inflated a step
// at a time into one buffer; nothing when it is malformed, ends early, or inflates
// to more than MATCH_INFLATE_LIMIT bytes.
std::optional<std::pair<std::uint64_t, std::uint32_t>> inflated_sum(Bytes deflate) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  const std::unique_ptr<z_stream, InflateEnd> release(&stream);
  stream.next_in = const_cast<Bytef*>(deflate.data());
  stream.avail_in = static_cast<uInt>(deflate.size());
  ByteVector step(INFLATE_STEP);
  std::uint64_t length = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  for (;;) {
    stream.next_out = step.data();
    stream.avail_out = static_cast<uInt>(step.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = step.size() - stream.avail_out;
    crc = crc32_z(crc, step.data(), produced);
    length += produced;
    if (length > MATCH_INFLATE_LIMIT) return std::nullopt;
    if (status == Z_STREAM_END) return std::pair{length, static_cast<std::uint32_t>(crc)};
    if (status != Z_OK) return std::nullopt;
  }
}

bool is_loose_file(Bytes deflate, const LooseMatcher& loose) {
  if (loose.empty()) return false;
  const auto sum = inflated_sum(deflate);
  return sum && loose.contains(sum->first, sum->second);
}

std::optional<ScannedStream> scan_member(Bytes file, const Member& member, const LooseMatcher& loose, bool automatic,
                                         TransformMemory& memory) {
  const Bytes deflate = file.subspan(member.start, member.size);
  const bool matched = is_loose_file(deflate, loose);
  if (automatic && !matched) return std::nullopt;
  std::optional<std::vector<Piece>> pieces = analyse_stream(deflate, memory);
  if (!pieces || !within_stream_limits(*pieces)) return std::nullopt;
  ScannedStream stream;
  stream.ranges = {{member.start, member.start + deflate_length(*pieces)}};
  stream.segments = {{0, plain_length(*pieces), matched}};
  stream.pieces = std::move(*pieces);
  return stream;
}

}  // namespace

std::vector<ScannedStream> scan_zip(Bytes file, const LooseMatcher& loose, bool automatic,
                                    TransformMemory& memory) {
  std::optional<std::vector<Member>> listed = central_members(file);
  const std::vector<Member> members = without_overlaps(listed ? std::move(*listed) : local_members(file));
  std::vector<std::optional<ScannedStream>> scanned(members.size());
  oneapi::tbb::parallel_for(std::size_t{0}, members.size(), [&](std::size_t i) {
    scanned[i] = scan_member(file, members[i], loose, automatic, memory);
  });
  std::vector<ScannedStream> streams;
  for (std::optional<ScannedStream>& stream : scanned) {
    if (stream) streams.push_back(std::move(*stream));
  }
  return streams;
}

}  // namespace kelp::xform::container

namespace kelp::xform {

std::vector<std::pair<std::uint64_t, std::uint32_t>> zip_member_sums(Bytes file) {
  using xform::container::u16_at;
  using xform::container::u32_at;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sums;
  const std::optional<xform::container::CentralDirectory> directory = xform::container::central_directory(file);
  if (!directory) return sums;
  for (const std::size_t entry : directory->entries) {
    const std::uint32_t size = u32_at(file, entry + 24);
    if (u16_at(file, entry + 10) == xform::container::DEFLATED && size != 0 && size != xform::container::SIZE_MARKER) {
      sums.emplace_back(size, u32_at(file, entry + 16));
    }
  }
  return sums;
}

}  // namespace kelp::xform
