/*
 * Turns an archive's metadata (owner names, per-entry records, special files and extensions) into
 * a compressed record inside a zstd skippable frame, and reads it back. The `put_` and `read_`
 * functions are mirror images: the encoding carries no tags, so both sides must handle the same
 * fields in the same order and widths. For reading, `find_metadata_frame` yields the frame's
 * content, which goes to `decode_metadata_record` or `decode_metadata`. Both run
 * `decode_unchecked`, which parses under a shared memory budget, but only `decode_metadata` goes
 * on to compare the result with the index.
 */
#include "archive/metadata.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>

#include "archive/container.hpp"
#include "archive/encoding.hpp"
#include "platform/platform.hpp"

namespace kelp::archive {
namespace {

using archive::encoding::put_byte_string;
using archive::encoding::put_sequence;
using archive::encoding::read_sequence;
using archive::encoding::Reader;

// Stands at the start of the record inside the compressed data, so it can be tested only after
// decompression.
constexpr std::array<std::uint8_t, 8> RECORD_MAGIC = {'K', 'E', 'L', 'P', 'M', 'E', 'T', 'A'};
constexpr std::size_t SKIPPABLE_HEADER = 8;
constexpr std::uint32_t SKIPPABLE_MASK = 0xFFFFFFF0;
constexpr std::uint32_t NANOSECONDS_PER_SECOND = 1'000'000'000;
constexpr std::uint8_t SPECIAL_KINDS = 3;

// Smallest encodings, which bound how many elements a count can announce.
constexpr std::size_t MIN_ID_NAME = 4 + 8;
constexpr std::size_t MIN_XATTR = 8 + 8;
// Entry, uid, gid, seconds, nanoseconds, link and the count of an empty attribute list: 36 bytes.
constexpr std::size_t MIN_ENTRY_META = 4 + 4 + 4 + 8 + 4 + 4 + 8;
constexpr std::size_t MIN_SPECIAL = 8 + 1 + 4 * 6 + 8 + 4 + 8;
constexpr std::size_t MIN_EXTENSION = 4 + 8;

void put_time(ByteVector& out, const Timestamp& time) {
  append_le(out, time.seconds);
  append_le(out, time.nanoseconds);
}

void put_xattr(ByteVector& out, const Xattr& xattr) {
  put_byte_string(out, as_bytes(xattr.name));
  put_byte_string(out, xattr.value);
}

void put_id_name(ByteVector& out, const IdName& id) {
  append_le(out, id.id);
  put_byte_string(out, as_bytes(id.name));
}

void put_entry_meta(ByteVector& out, const EntryMeta& meta) {
  append_le(out, meta.entry);
  append_le(out, meta.uid);
  append_le(out, meta.gid);
  put_time(out, meta.mtime);
  append_le(out, meta.link);
  put_sequence(out, meta.xattrs, put_xattr);
}

void put_special(ByteVector& out, const SpecialFile& special) {
  put_byte_string(out, as_bytes(special.path));
  out.push_back(static_cast<std::uint8_t>(special.kind));
  append_le(out, special.mode);
  append_le(out, special.major);
  append_le(out, special.minor);
  append_le(out, special.uid);
  append_le(out, special.gid);
  put_time(out, special.mtime);
  put_sequence(out, special.xattrs, put_xattr);
}

void put_extension(ByteVector& out, const ExtensionRecord& record) {
  append_le(out, record.kind);
  put_byte_string(out, record.body);
}

// The body stays uninterpreted bytes, so a record of any kind number decodes. Its size is charged
// before the copy is allocated.
Result<ExtensionRecord> read_extension(Reader& in) {
  ExtensionRecord record;
  record.kind = KELP_TRY(in.integer<std::uint32_t>());
  const Bytes body = KELP_TRY(in.byte_string());
  KELP_TRY(in.charge(body.size()));
  record.body.assign(body.begin(), body.end());
  return record;
}

Result<Timestamp> read_time(Reader& in) {
  Timestamp time;
  time.seconds = KELP_TRY(in.i64());
  time.nanoseconds = KELP_TRY(in.integer<std::uint32_t>());
  // The accepted range is 0 to 999,999,999; a full second belongs in `seconds`.
  if (time.nanoseconds >= NANOSECONDS_PER_SECOND) return fail("nanoseconds out of range");
  return time;
}

Result<Xattr> read_xattr(Reader& in) {
  Xattr xattr;
  xattr.name = KELP_TRY(in.text());
  // Names are length-prefixed here and could hold a NUL, at which a C string interface would cut
  // them short.
  if (xattr.name.empty() || xattr.name.size() > MAX_XATTR_NAME || xattr.name.find('\0') != std::string::npos) {
    return fail("bad extended attribute name");
  }
  const Bytes value = KELP_TRY(in.byte_string());
  if (value.size() > MAX_XATTR_VALUE) return fail("extended attribute too large");
  KELP_TRY(in.charge(value.size()));
  xattr.value.assign(value.begin(), value.end());
  return xattr;
}

Result<std::vector<Xattr>> read_xattrs(Reader& in) { return read_sequence<Xattr>(in, MIN_XATTR, read_xattr); }

Result<IdName> read_id_name(Reader& in) {
  IdName id;
  id.id = KELP_TRY(in.integer<std::uint32_t>());
  id.name = KELP_TRY(in.text());
  return id;
}

Result<EntryMeta> read_entry_meta(Reader& in) {
  EntryMeta meta;
  meta.entry = KELP_TRY(in.integer<std::uint32_t>());
  meta.uid = KELP_TRY(in.integer<std::uint32_t>());
  meta.gid = KELP_TRY(in.integer<std::uint32_t>());
  meta.mtime = KELP_TRY(read_time(in));
  meta.link = KELP_TRY(in.integer<std::uint32_t>());
  meta.xattrs = KELP_TRY(read_xattrs(in));
  return meta;
}

Result<SpecialFile> read_special(Reader& in) {
  SpecialFile special;
  special.path = KELP_TRY(in.text());
  const auto kind = KELP_TRY(in.integer<std::uint8_t>());
  // Checked before the cast, so `special.kind` takes only the values 0 to 2.
  if (kind >= SPECIAL_KINDS) return fail("bad special file kind " + std::to_string(kind));
  special.kind = static_cast<SpecialKind>(kind);
  special.mode = KELP_TRY(in.integer<std::uint32_t>());
  // Only permission, setuid, setgid and sticky bits may be set, as the file type is carried by
  // `kind`. For example, 0644 passes, while 0100644 is refused for its file-type bit.
  if ((special.mode & ~07777u) != 0) return fail("bad special file mode");
  special.major = KELP_TRY(in.integer<std::uint32_t>());
  special.minor = KELP_TRY(in.integer<std::uint32_t>());
  special.uid = KELP_TRY(in.integer<std::uint32_t>());
  special.gid = KELP_TRY(in.integer<std::uint32_t>());
  special.mtime = KELP_TRY(read_time(in));
  special.xattrs = KELP_TRY(read_xattrs(in));
  return special;
}

Result<ArchiveMetadata> read_body(Reader& in) {
  ArchiveMetadata metadata;
  metadata.users = KELP_TRY(read_sequence<IdName>(in, MIN_ID_NAME, read_id_name));
  metadata.groups = KELP_TRY(read_sequence<IdName>(in, MIN_ID_NAME, read_id_name));
  metadata.records = KELP_TRY(read_sequence<EntryMeta>(in, MIN_ENTRY_META, read_entry_meta));
  metadata.specials = KELP_TRY(read_sequence<SpecialFile>(in, MIN_SPECIAL, read_special));
  // The extension list is optional: the encoder leaves it out when empty, so a record that ends
  // right after the special files is complete and has no extensions.
  if (in.remaining() > 0) {
    metadata.extensions = KELP_TRY(read_sequence<ExtensionRecord>(in, MIN_EXTENSION, read_extension));
  }
  return metadata;
}

// False unless both entries are files, so a directory or symlink can't be either end of a hard
// link. Contents are compared by size and map digest, without reading any data.
bool same_content(const Entry& a, const Entry& b) {
  const auto* first = std::get_if<File>(&a.kind);
  const auto* second = std::get_if<File>(&b.kind);
  return first != nullptr && second != nullptr && first->size == second->size && first->digest == second->digest;
}

// Looks for a neighbouring pair that fails to increase. Because of `>=`, a repeated id such as 5,
// 5 is refused too; an empty or single-element list passes.
bool ascending_ids(const std::vector<IdName>& ids) {
  return std::ranges::adjacent_find(ids, [](const IdName& a, const IdName& b) { return a.id >= b.id; }) == ids.end();
}

Result<void> check_against(const ArchiveMetadata& metadata, const DiskIndex& index) {
  if (!ascending_ids(metadata.users) || !ascending_ids(metadata.groups)) return fail("owner names not ascending");
  const EntryMeta* previous = nullptr;
  for (const EntryMeta& meta : metadata.records) {
    // Entry numbers must be strictly ascending, which also rules out two records for one entry.
    // The range test comes first because the link check below uses the number to index `entries`.
    if (meta.entry >= index.entries.size() || (previous != nullptr && meta.entry <= previous->entry)) {
      return fail("entry number " + std::to_string(meta.entry) + " out of order or range");
    }
    // A link must name an earlier entry: entry 7 may link to 3, but not to 7 or 9. As `meta.entry`
    // is already known to be in range, a smaller `meta.link` is too, so both lookups stay within
    // `entries`.
    if (meta.link != NO_LINK &&
        (meta.link >= meta.entry || !same_content(index.entries[meta.link], index.entries[meta.entry]))) {
      return fail("entry " + std::to_string(meta.entry) + ": bad hard link");
    }
    previous = &meta;
  }
  for (const SpecialFile& special : metadata.specials) {
    // Special files carry their own paths instead of naming an index entry, so each path is
    // checked here. Only failure matters; the resulting path is dropped.
    KELP_TRY(platform::output_path(special.path));
  }
  return {};
}

// The flag is true for damage; `decode_unchecked` passes false for a record whose version it
// doesn't know.
std::unexpected<MetadataProblem> damaged(Error cause) {
  return std::unexpected(MetadataProblem{Error("corrupt metadata extension").caused_by(cause), true});
}

}  // namespace

// Nothing is sorted or validated here: the caller must supply ids and entry numbers in strictly
// ascending order, or `decode_metadata` will refuse the record.
Result<ByteVector> encode_metadata_frame(const ArchiveMetadata& metadata) {
  ByteVector body(RECORD_MAGIC.begin(), RECORD_MAGIC.end());
  append_le(body, METADATA_VERSION);
  put_sequence(body, metadata.users, put_id_name);
  put_sequence(body, metadata.groups, put_id_name);
  put_sequence(body, metadata.records, put_entry_meta);
  put_sequence(body, metadata.specials, put_special);
  if (!metadata.extensions.empty()) put_sequence(body, metadata.extensions, put_extension);
  const ByteVector packed = KELP_TRY(compress_index(body));
  // A skippable frame's length is a u32.
  if (packed.size() > 0xFFFFFFFF - SKIPPABLE_HEADER) return fail("metadata too large for its frame");
  ByteVector frame;
  frame.reserve(SKIPPABLE_HEADER + packed.size());
  append_le(frame, METADATA_FRAME_MAGIC);
  // The length field excludes the 8 header bytes: 100 packed bytes give a field of 100 and a frame
  // of 108.
  append_le(frame, static_cast<std::uint32_t>(packed.size()));
  append_bytes(frame, packed);
  return frame;
}

// Walks the frames in order and returns the content of the first one with the metadata magic. The
// result is a view into `index_bytes`, whose storage must outlive it. A malformed frame on the way
// ends the search with nothing, just as a missing one does.
std::optional<Bytes> find_metadata_frame(Bytes index_bytes) {
  while (index_bytes.size() >= SKIPPABLE_HEADER) {
    // Measures ordinary and skippable frames alike, header included, so a 108-byte metadata frame
    // yields the 100 bytes after its header.
    const std::size_t length = ZSTD_findFrameCompressedSize(index_bytes.data(), index_bytes.size());
    if (ZSTD_isError(length) || length > index_bytes.size()) return std::nullopt;
    if (load_le<std::uint32_t>(index_bytes.data()) == METADATA_FRAME_MAGIC) {
      return index_bytes.subspan(SKIPPABLE_HEADER, length - SKIPPABLE_HEADER);
    }
    index_bytes = index_bytes.subspan(length);
  }
  return std::nullopt;
}

namespace {

std::expected<ArchiveMetadata, MetadataProblem> decode_unchecked(Bytes content, std::uint64_t limit,
                                                                 MemoryBudget& budget) {
  auto body = decompress_index(content, limit);
  if (!body) return damaged(body.error());
  if (!budget.take(body->size())) return damaged(Error("out of memory budget"));
  Reader in(*body, budget);
  const auto magic = in.take(RECORD_MAGIC.size());
  if (!magic || !std::ranges::equal(*magic, RECORD_MAGIC)) return damaged(Error("not a metadata record"));
  const auto version = in.integer<std::uint32_t>();
  if (!version) return damaged(version.error());
  // Tested before the body is parsed, since another version may lay out its fields differently.
  if (*version != METADATA_VERSION) {
    return std::unexpected(MetadataProblem{
        Error("metadata extension version " + std::to_string(*version) + " is not known"), false});
  }
  auto metadata = read_body(in);
  if (!metadata) return damaged(metadata.error());
  return std::move(*metadata);
}

}  // namespace

// Entry and link numbers come back unchecked, so they must not be used as indexes into an entry
// list without a range test. The damaged-or-unknown flag is dropped; only the error is passed on.
Result<ArchiveMetadata> decode_metadata_record(Bytes content, std::uint64_t limit, MemoryBudget& budget) {
  auto metadata = decode_unchecked(content, limit, budget);
  if (!metadata) return fail(std::move(metadata.error().error));
  return std::move(*metadata);
}

std::expected<ArchiveMetadata, MetadataProblem> decode_metadata(Bytes content, std::uint64_t limit,
                                                                MemoryBudget& budget, const DiskIndex& index) {
  auto metadata = decode_unchecked(content, limit, budget);
  if (!metadata) return metadata;
  // A record that parses but contradicts the index is reported as damaged, like one that fails to
  // parse.
  if (auto checked = check_against(*metadata, index); !checked) return damaged(checked.error());
  return std::move(*metadata);
}

}  // namespace kelp::archive
