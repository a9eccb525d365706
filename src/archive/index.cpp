/*
 * Turns a DiskIndex into its byte encoding and back. Both directions walk the tables in the same
 * order with no tags between them, so a change to the order or width of fields on one side needs
 * the same change on the other. Writers append to one growing buffer; readers share one
 * forward-moving cursor and a memory budget, and the first read that fails ends the whole
 * decoding. Decoding checks form only (lengths, booleans, variant numbers), not whether a pack,
 * chunk or entry number exists. The filter list is written and read as it stands; its delta coding
 * is a separate step.
 */
#include "archive/index.hpp"

#include "archive/encoding.hpp"

#include <algorithm>
#include <string>

namespace kelp::archive {

namespace {

using archive::encoding::end_of_input;
using archive::encoding::put_byte_string;
using archive::encoding::put_sequence;
using archive::encoding::read_fixed_records;
using archive::encoding::read_sequence;
using archive::encoding::Reader;

// ---- Encoding ---------------------------------------------------------------------

void put_bool(ByteVector& out, bool value) { out.push_back(value ? 1 : 0); }

void put_digest(ByteVector& out, const Digest& digest) { append_bytes(out, digest); }

void put_u32(ByteVector& out, std::uint32_t value) { append_le(out, value); }

// No width is spelled out for append_le, so each field's type decides how many bytes it takes: 8 +
// 4 + 4 + 1 = 17 for a pack. Changing a field's type changes the format and breaks read_pack.
void put_pack(ByteVector& out, const PackEntry& pack) {
  append_le(out, pack.offset);
  append_le(out, pack.stored_len);
  append_le(out, pack.raw_len);
  put_bool(out, pack.raw);
}

void put_delta(ByteVector& out, const DeltaEntry& delta) {
  append_le(out, delta.chunk);
  append_le(out, delta.base);
  append_le(out, delta.plain_len);
}

// Variant alternatives are declared in the order of their on-disk numbers, so a
// variant's index is its number.
template <class Variant>
void put_variant_number(ByteVector& out, const Variant& value) {
  // index() returns a std::size_t; the cast fixes the number at the four bytes that variant_number
  // reads.
  append_le(out, static_cast<std::uint32_t>(value.index()));
}

void put_segment(ByteVector& out, const Segment& segment) {
  put_variant_number(out, segment);
  if (const auto* zero = std::get_if<Zero>(&segment)) {
    append_le(out, zero->len);
  } else if (const auto* span = std::get_if<Span>(&segment)) {
    append_le(out, span->first);
    append_le(out, span->count);
  } else {
    const auto& tail = std::get<Tail>(segment);
    append_le(out, tail.chunk);
    append_le(out, tail.len);
  }
}

void put_entry(ByteVector& out, const Entry& entry) {
  put_byte_string(out, as_bytes(entry.path));
  append_le(out, entry.mode);
  append_le(out, entry.mtime);
  // The number must precede the fields of the kind, because the reader picks the fields to expect
  // from it. A directory has none and ends here.
  put_variant_number(out, entry.kind);
  if (const auto* link = std::get_if<Symlink>(&entry.kind)) {
    put_byte_string(out, as_bytes(link->target));
  } else if (const auto* file = std::get_if<File>(&entry.kind)) {
    append_le(out, file->size);
    put_sequence(out, file->map, put_segment);
    put_digest(out, file->digest);
  }
}

void put_xform(ByteVector& out, const XformMeta& xform) {
  append_le(out, xform.file);
  append_le(out, static_cast<std::uint32_t>(xform.kind));
  append_le(out, xform.size);
  put_digest(out, xform.digest);
}

void put_pack_ref(ByteVector& out, const PackRef& ref) {
  append_le(out, ref.pack);
  append_le(out, ref.reference);
}

void put_filter(ByteVector& out, const FilterEntry& filter) {
  append_le(out, filter.chunk);
  append_le(out, filter.position);
}

// ---- Decoding ---------------------------------------------------------------------

// The fewest bytes that encode one element of each variable-length sequence, so
// that the rest of the input bounds how many elements can still arrive.
constexpr std::size_t MIN_ENCODED_PACK = 8 + 4 + 4 + 1;
// Each of the three segment forms takes exactly 12 bytes: the u32 number, then one u64 or two u32
// fields.
constexpr std::size_t MIN_ENCODED_SEGMENT = 4 + 8;
// With 120 bytes left, room for at most 120 / 24 = 5 entries is charged and reserved, whatever
// count the input claims. A minimum above the true one would let the vector outgrow what was
// charged.
constexpr std::size_t MIN_ENCODED_ENTRY = 8 + 4 + 8 + 4;  // empty path, `Dir`
constexpr std::size_t MIN_ENCODED_XFORM = 4 + 4 + 8 + 32;

// Number of `XformKind` variants.
constexpr std::uint32_t XFORM_KINDS = 2;

std::uint32_t parse_u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }

// Does no bounds check of its own: read_fixed_records has already made sure that all 12 bytes are
// there. The values fill the fields by position, so DeltaEntry must declare them in this order.
DeltaEntry parse_delta(const std::uint8_t* p) {
  return {load_le<std::uint32_t>(p), load_le<std::uint32_t>(p + 4), load_le<std::uint32_t>(p + 8)};
}

// `PackRef` and `FilterEntry`: two u32 fields.
template <class T>
T parse_u32_pair(const std::uint8_t* p) {
  return {load_le<std::uint32_t>(p), load_le<std::uint32_t>(p + 4)};
}

Result<PackEntry> read_pack(Reader& in) {
  PackEntry pack;
  pack.offset = KELP_TRY(in.integer<std::uint64_t>());
  pack.stored_len = KELP_TRY(in.integer<std::uint32_t>());
  pack.raw_len = KELP_TRY(in.integer<std::uint32_t>());
  pack.raw = KELP_TRY(in.boolean());
  return pack;
}

Result<Segment> read_segment(Reader& in) {
  switch (KELP_TRY(in.variant_number(std::variant_size_v<Segment>))) {
    case 0:
      return Zero{KELP_TRY(in.integer<std::uint64_t>())};
    case 1: {
      Span span;
      span.first = KELP_TRY(in.integer<std::uint32_t>());
      span.count = KELP_TRY(in.integer<std::uint32_t>());
      return span;
    }
    // Only number 2 gets here, since variant_number rejects 3 and above. A fourth Segment
    // alternative would raise that bound by itself and be read as a Tail unless it gets its own
    // case.
    default: {
      Tail tail;
      tail.chunk = KELP_TRY(in.integer<std::uint32_t>());
      tail.len = KELP_TRY(in.integer<std::uint32_t>());
      return tail;
    }
  }
}

Result<File> read_file_fields(Reader& in) {
  File file;
  file.size = KELP_TRY(in.integer<std::uint64_t>());
  // The map's elements are charged to the budget here, in addition to the Entry slot that the
  // outer sequence has already charged.
  file.map = KELP_TRY(read_sequence<Segment>(in, MIN_ENCODED_SEGMENT, read_segment));
  file.digest = KELP_TRY(in.digest());
  return file;
}

Result<Kind> read_kind(Reader& in) {
  switch (KELP_TRY(in.variant_number(std::variant_size_v<Kind>))) {
    case 0:
      return Dir{};
    case 1:
      return Symlink{KELP_TRY(in.text())};
    default:
      return KELP_TRY(read_file_fields(in));
  }
}

Result<Entry> read_entry(Reader& in) {
  Entry entry;
  entry.path = KELP_TRY(in.text());
  entry.mode = KELP_TRY(in.integer<std::uint32_t>());
  entry.mtime = KELP_TRY(in.i64());
  entry.kind = KELP_TRY(read_kind(in));
  return entry;
}

Result<XformMeta> read_xform(Reader& in) {
  XformMeta xform;
  xform.file = KELP_TRY(in.integer<std::uint32_t>());
  // The range check comes before the cast, so no number outside the known kinds becomes an
  // XformKind. A new kind needs XFORM_KINDS raised, or its records fail to decode.
  xform.kind = static_cast<XformKind>(KELP_TRY(in.variant_number(XFORM_KINDS)));
  xform.size = KELP_TRY(in.integer<std::uint64_t>());
  xform.digest = KELP_TRY(in.digest());
  return xform;
}

}  // namespace

ByteVector encode_index(const DiskIndex& index) {
  ByteVector out;
  put_sequence(out, index.packs, put_pack);
  put_sequence(out, index.pack_chunk_counts, put_u32);
  put_sequence(out, index.chunk_sizes, put_u32);
  put_sequence(out, index.deltas, put_delta);
  put_sequence(out, index.entries, put_entry);
  put_sequence(out, index.xforms, put_xform);
  put_sequence(out, index.pack_refs, put_pack_ref);
  put_sequence(out, index.filters, put_filter);
  put_byte_string(out, index.neighbours);
  return out;
}

Result<DiskIndex> decode_index(Bytes encoded, MemoryBudget& budget) {
  Reader in(encoded, budget);
  DiskIndex index;
  index.packs = KELP_TRY(read_sequence<PackEntry>(in, MIN_ENCODED_PACK, read_pack));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  index.pack_chunk_counts = KELP_TRY((read_fixed_records<std::uint32_t, 4>(in, parse_u32)));
  index.chunk_sizes = KELP_TRY((read_fixed_records<std::uint32_t, 4>(in, parse_u32)));
  index.deltas = KELP_TRY((read_fixed_records<DeltaEntry, 12>(in, parse_delta)));
  index.entries = KELP_TRY(read_sequence<Entry>(in, MIN_ENCODED_ENTRY, read_entry));
  index.xforms = KELP_TRY(read_sequence<XformMeta>(in, MIN_ENCODED_XFORM, read_xform));
  index.pack_refs = KELP_TRY((read_fixed_records<PackRef, 8>(in, parse_u32_pair<PackRef>)));
  index.filters = KELP_TRY((read_fixed_records<FilterEntry, 8>(in, parse_u32_pair<FilterEntry>)));
  // This is only a view into `encoded`; the budget is charged before the bytes are copied into the
  // index.
  const Bytes neighbours = KELP_TRY(in.byte_string());
  KELP_TRY(in.charge(neighbours.size()));
  index.neighbours.assign(neighbours.begin(), neighbours.end());
  return index;
}

std::vector<FilterEntry> delta_code_filters(const std::vector<FilterEntry>& filters) {
  std::vector<FilterEntry> out;
  out.reserve(filters.size());
  FilterEntry previous;
  for (const FilterEntry& filter : filters) {
    // Differences wrap modulo 2^32, so a position may fall when the chunk advances: {10, 400}
    // followed by {12, 100} gives {2, 4294966996}. Adding it back in 32-bit arithmetic restores
    // 100.
    out.push_back({static_cast<std::uint32_t>(filter.chunk - previous.chunk),
                   static_cast<std::uint32_t>(filter.position - previous.position)});
    previous = filter;
  }
  return out;
}

}  // namespace kelp::archive
