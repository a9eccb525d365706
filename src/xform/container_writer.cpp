#include "xform/container_writer.hpp"

#include <algorithm>
#include <cstdint>

#include "xform/container_format.hpp"

namespace kelp::xform::container {
namespace {

// File bytes that lie between two ranges of one deflate stream, and the stream's
// deflate offset they are re-inserted at.
struct Insertion {
  std::uint64_t offset = 0;
  Bytes bytes;
};

void write_raw(ByteVector& out, Bytes bytes) {
  while (!bytes.empty()) {
    const Bytes record = bytes.first(std::min<std::size_t>(bytes.size(), RAW_RECORD_MAX));
    out.push_back(RAW_RECORD);
    append_le(out, static_cast<std::uint32_t>(record.size()));
    append_bytes(out, record);
    bytes = bytes.subspan(record.size());
  }
}

// Whether the ranges are ascending, start at or after `cursor` and end inside a
// file of `file_size` bytes.
bool ranges_fit(const std::vector<FileRange>& ranges, std::uint64_t cursor, std::uint64_t file_size) {
  for (const FileRange& range : ranges) {
    if (range.start < cursor || range.end < range.start || range.end > file_size) return false;
    cursor = range.end;
  }
  return !ranges.empty();
}

std::vector<Insertion> insertions_of(Bytes file, const std::vector<FileRange>& ranges) {
  std::vector<Insertion> insertions;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    offset += ranges[i].end - ranges[i].start;
    insertions.push_back({offset, file.subspan(ranges[i].end, ranges[i + 1].start - ranges[i].end)});
  }
  return insertions;
}

// Writes the stream's part records and appends its segments to `segments`; false
// when a part would break the container's insertion limits. Each piece's data is
// released once written, and given back to `memory`, so that a large stream is
// not held twice.
bool write_parts(ByteVector& out, ScannedStream& stream, const std::vector<Insertion>& insertions,
                 std::vector<StreamSegment>& segments, TransformMemory& memory) {
  std::uint64_t piece_start = 0;
  std::uint64_t plain_start = 0;
  auto next_insertion = insertions.begin();
  auto next_segment = stream.segments.begin();
  for (std::size_t i = 0; i < stream.pieces.size(); ++i) {
    Piece& piece = stream.pieces[i];
    const bool last = i + 1 == stream.pieces.size();
    const std::uint64_t piece_end = piece_start + piece.deflate_bytes;
    const auto first_insertion = next_insertion;
    std::uint64_t inserted = 0;
    while (next_insertion != insertions.end() &&
           (next_insertion->offset < piece_end || (last && next_insertion->offset == piece_end))) {
      inserted += next_insertion->bytes.size();
      ++next_insertion;
    }
    const auto count = static_cast<std::size_t>(next_insertion - first_insertion);
    if (count > PART_INSERTIONS_MAX || inserted > INSERTED_BYTES_MAX) return false;

    std::uint8_t flags = 0;
    if (i == 0) flags |= FIRST_PART;
    if (last) flags |= LAST_PART;
    out.push_back(DEFLATE_PART);
    out.push_back(flags);
    append_le(out, static_cast<std::uint32_t>(piece.deflate_bytes));
    append_le(out, static_cast<std::uint32_t>(piece.plain.size()));
    append_le(out, static_cast<std::uint32_t>(piece.corrections.size()));
    append_le(out, static_cast<std::uint32_t>(count));
    for (auto it = first_insertion; it != next_insertion; ++it) {
      append_le(out, static_cast<std::uint32_t>(it->offset - piece_start));
      append_le(out, static_cast<std::uint32_t>(it->bytes.size()));
    }
    append_bytes(out, piece.corrections);
    for (auto it = first_insertion; it != next_insertion; ++it) append_bytes(out, it->bytes);
    const std::uint64_t plain_at = out.size();
    append_bytes(out, piece.plain);

    const std::uint64_t plain_end = plain_start + piece.plain.size();
    for (; next_segment != stream.segments.end() && next_segment->start < plain_end; ++next_segment) {
      if (next_segment->start < plain_start) continue;
      segments.push_back({plain_at + (next_segment->start - plain_start),
                          plain_at + (std::min(next_segment->end, plain_end) - plain_start), next_segment->aligned});
    }
    piece_start = piece_end;
    plain_start = plain_end;
    memory.give_back(piece.plain.size() + piece.corrections.size());
    piece.plain = {};
    piece.corrections = {};
  }
  return true;
}

// At least the container stream's length, so that its buffer is allocated once:
// every file byte lands in a raw record or an insertion, and every piece in a part.
std::uint64_t container_bound(Bytes file, const std::vector<ScannedStream>& streams) {
  const std::uint64_t raw_records = file.size() / RAW_RECORD_MAX + streams.size() + 1;
  std::uint64_t bound = MAGIC.size() + file.size() + RAW_HEADER_LEN * raw_records + 1;
  for (const ScannedStream& stream : streams) {
    bound += INSERTION_LEN * stream.ranges.size();
    for (const Piece& piece : stream.pieces) bound += PART_HEADER_LEN + piece.plain.size() + piece.corrections.size();
  }
  return bound;
}

}  // namespace

std::optional<ContainerOutput> encode_container(Bytes file, std::vector<ScannedStream> streams,
                                                TransformMemory& memory) {
  if (streams.empty()) return std::nullopt;
  const std::uint64_t bound = container_bound(file, streams);
  if (!memory.take(bound)) return std::nullopt;
  ContainerOutput output;
  output.stream.reserve(bound);
  append_bytes(output.stream, MAGIC);
  std::uint64_t cursor = 0;
  for (ScannedStream& stream : streams) {
    if (!ranges_fit(stream.ranges, cursor, file.size())) return std::nullopt;
    write_raw(output.stream, file.subspan(cursor, stream.ranges.front().start - cursor));
    if (!write_parts(output.stream, stream, insertions_of(file, stream.ranges), output.segments, memory)) {
      return std::nullopt;
    }
    cursor = stream.ranges.back().end;
  }
  write_raw(output.stream, file.subspan(cursor));
  output.stream.push_back(END_RECORD);
  return output;
}

}  // namespace kelp::xform::container
