/*
 * Encodes and decodes the records that describe an archive's versions, walks from the latest
 * version back to the oldest, and opens the one a selector picks. Each record's writer and reader
 * are separate functions that must agree, so a field's order or width has to change in both
 * together. Reading has two stages: decode_version_records checks what a body can prove by itself,
 * and check_version_records compares the result with an opened index. The walk back follows the
 * pointer in each decoded version record, and relies on the arithmetic checked when that record
 * was read.
 */
#include "archive/versions.hpp"

#include <algorithm>
#include <charconv>

#include "archive/encoding.hpp"

namespace kelp::archive {
namespace {

using archive::encoding::put_byte_string;
using archive::encoding::Reader;

// A 4-byte entry number and five 8-byte fields, 44 bytes in all. The offsets in read_identities
// (4, 12, 20, 28, 36) follow from this layout, the last field ending at 44.
constexpr std::size_t IDENTITY_LEN = 4 + 8 * 5;

// Writes the fields in the order read_version takes them. Moving one here without moving it there
// would misread the fields after it.
ByteVector encode_version(const VersionInfo& info) {
  ByteVector out;
  put_byte_string(out, as_bytes(info.name));
  append_le(out, info.time_ns);
  append_le(out, info.number);
  append_le(out, info.previous.offset);
  append_le(out, info.previous.length);
  append_le(out, info.length_before);
  append_le(out, info.files);
  append_le(out, info.bytes);
  return out;
}

// Writes a 64-bit count, then the records back to back: two identities take 8 + 2 * 44 = 96 bytes.
// The caller must supply strictly ascending entry numbers, because nothing is sorted here and
// read_identities refuses any other order.
ByteVector encode_identities(const std::vector<FileIdentityRecord>& identities) {
  ByteVector out;
  out.reserve(8 + identities.size() * IDENTITY_LEN);
  append_le<std::uint64_t>(out, identities.size());
  for (const FileIdentityRecord& id : identities) {
    append_le(out, id.entry);
    append_le(out, id.device);
    append_le(out, id.inode);
    append_le(out, id.size);
    append_le(out, id.mtime_ns);
    append_le(out, id.ctime_ns);
  }
  return out;
}

// Only the first chunk number is stored. The id at position i belongs to chunk first + i, so the
// order of the ids carries meaning.
ByteVector encode_chunk_ids(const ChunkIdRun& run) {
  ByteVector out;
  out.reserve(4 + 8 + run.ids.size() * sizeof(Digest));
  append_le(out, run.first);
  append_le<std::uint64_t>(out, run.ids.size());
  for (const Digest& id : run.ids) append_bytes(out, id);
  return out;
}

Result<VersionInfo> read_version(Reader& in) {
  VersionInfo info;
  info.name = KELP_TRY(in.text());
  info.time_ns = KELP_TRY(in.i64());
  info.number = KELP_TRY(in.integer<std::uint32_t>());
  info.previous.offset = KELP_TRY(in.integer<std::uint64_t>());
  info.previous.length = KELP_TRY(in.integer<std::uint64_t>());
  info.length_before = KELP_TRY(in.integer<std::uint64_t>());
  info.files = KELP_TRY(in.integer<std::uint64_t>());
  info.bytes = KELP_TRY(in.integer<std::uint64_t>());
  if (info.number == 0) return fail("version number 0");
  const bool first = info.number == 1;
  const bool has_previous = info.previous.offset != 0 || info.previous.length != 0;
  // Equal flags are a contradiction: version 1 with a previous index (true, true), or a later
  // version without one (false, false).
  if (first == has_previous) return fail("version " + std::to_string(info.number) + ": bad previous index");
  // The previous version's index ends where its footer, the last bytes before
  // this version, begins.
  std::uint64_t previous_end = 0;
  // Offset and length come from the file, so both additions are tested for wrap-around before the
  // comparison. With offset 1000 and length 200, length_before must be exactly 1200 + FOOTER_LEN.
  // previous_entry depends on this equality to bound the pointer.
  if (has_previous && (__builtin_add_overflow(info.previous.offset, info.previous.length, &previous_end) ||
                       previous_end > UINT64_MAX - FOOTER_LEN || previous_end + FOOTER_LEN != info.length_before)) {
    return fail("previous index outside the archive");
  }
  return info;
}

Result<std::vector<FileIdentityRecord>> read_identities(Reader& in) {
  auto records =
      KELP_TRY(archive::encoding::read_fixed_records<FileIdentityRecord, IDENTITY_LEN>(in, [](const std::uint8_t* at) {
        return FileIdentityRecord{.entry = load_le<std::uint32_t>(at),
                                  .device = load_le<std::uint64_t>(at + 4),
                                  .inode = load_le<std::uint64_t>(at + 12),
                                  .size = load_le<std::uint64_t>(at + 20),
                                  .mtime_ns = static_cast<std::int64_t>(load_le<std::uint64_t>(at + 28)),
                                  .ctime_ns = static_cast<std::int64_t>(load_le<std::uint64_t>(at + 36))};
      }));
  // The >= also catches duplicates: 3, 5, 5 fails at the second pair. An empty list or a single
  // record passes.
  const auto unordered = std::ranges::adjacent_find(
      records, [](const FileIdentityRecord& a, const FileIdentityRecord& b) { return a.entry >= b.entry; });
  if (unordered != records.end()) return fail("entry numbers not ascending");
  return records;
}

Result<ChunkIdRun> read_chunk_ids(Reader& in) {
  ChunkIdRun run;
  run.first = KELP_TRY(in.integer<std::uint32_t>());
  run.ids = KELP_TRY(archive::encoding::read_fixed_records<Digest, sizeof(Digest)>(in, [](const std::uint8_t* at) {
    Digest id;
    std::copy(at, at + sizeof(Digest), id.begin());
    return id;
  }));
  // The sum is taken in 64 bits because a 32-bit one could wrap and pass. A run starting at
  // 0xFFFFFFFE may hold one id, not two.
  if (std::uint64_t{run.first} + run.ids.size() > 0xFFFFFFFF) return fail("chunk numbers beyond 32 bits");
  return run;
}

// Reads one record's body with `read`, which must take all of it.
template <class T, class Read>
Result<T> read_body(const ExtensionRecord& record, MemoryBudget& budget, const Read& read) {
  Reader in(record.body, budget);
  T value = KELP_TRY(read(in));
  // Leftover bytes fail the record, so a field appended to an existing kind would make this reader
  // refuse it, whereas a new kind is skipped.
  if (in.remaining() != 0) return fail("trailing bytes");
  return value;
}

// The optional doubles as the "already seen" mark, so a repeated kind fails instead of replacing
// the first record.
template <class T, class Read>
Result<void> read_once(std::optional<T>& slot, const ExtensionRecord& record, MemoryBudget& budget, const Read& read) {
  if (slot) return fail("given twice");
  slot = KELP_TRY(read_body<T>(record, budget, read));
  return {};
}

// Completes the message begun in select_version, for example "no version 7 in the archive (it has
// 3)".
std::string version_label(std::int64_t number, std::size_t count) {
  return std::to_string(number) + " in the archive (it has " + std::to_string(count) + ")";
}

// The records of the metadata frame in `index_bytes`, for an earlier version.
Result<VersionRecords> records_in(Bytes index_bytes, std::uint64_t limit) {
  const std::optional<Bytes> frame = find_metadata_frame(index_bytes);
  // An index without the frame gives empty records, not an error. previous_entry accepts that only
  // where version 1 is expected.
  if (!frame) return VersionRecords{};
  // One budget covers both the metadata decoding and the version records taken from it, so
  // together they stay within the limit.
  MemoryBudget budget(limit);
  const ArchiveMetadata metadata = KELP_TRY(decode_metadata_record(*frame, limit, budget));
  return decode_version_records(metadata.extensions, budget);
}

// A version that `c` wrote: it has no records but its index.
VersionEntry unrecorded_version(const IndexLocation& location) {
  return VersionEntry{.info = {.number = 1}, .location = location, .records = {}};
}

// The version before `later` (a readable version above 1), its records given by
// `read` for the index bytes that `later` points at.
template <class Read>
VersionEntry previous_entry(const VersionEntry& later, const Read& read) {
  const IndexLocation where = later.info.previous;
  VersionEntry entry{.info = {.number = later.info.number - 1}, .location = where};
  // This must come before read, which may slice the archive at the pointer. The pointed-at index
  // plus its footer ends at length_before, so once that is no greater than the later version's own
  // index offset, the slice ends before that index.
  if (later.info.length_before > later.location.offset) {
    entry.readable = false;
    entry.problem = Error("version " + std::to_string(later.info.number) + " begins after its own index");
    return entry;
  }
  auto records = read(where);
  // The number must be exactly one lower: after version 3 only a record numbered 2 is accepted.
  // The numbers therefore count down, and crafted or damaged pointers cannot make the walk
  // endless.
  if (records && records->version && records->version->number == entry.info.number) {
    entry.info = *records->version;
    entry.records = std::move(*records);
  } else if (records && !records->version && entry.info.number == 1) {
    // The first version, written by `c`, before any record.
    entry.records = std::move(*records);
  } else {
    // The entry keeps its expected number and location, so it can still be listed together with
    // the reason.
    entry.readable = false;
    entry.problem = records ? Error("version records out of sequence") : records.error();
  }
  return entry;
}

}  // namespace

std::vector<ExtensionRecord> encode_version_records(const VersionRecords& records) {
  std::vector<ExtensionRecord> out;
  if (records.version) out.push_back({VERSION_RECORD, encode_version(*records.version)});
  // An empty identity list is left out and decodes to an empty list again. A chunk run that is
  // present but empty is still written, because its optional tells the two cases apart.
  if (!records.identities.empty()) out.push_back({FILE_IDENTITY_RECORD, encode_identities(records.identities)});
  if (records.chunk_ids) out.push_back({CHUNK_ID_RECORD, encode_chunk_ids(*records.chunk_ids)});
  return out;
}

Result<VersionRecords> decode_version_records(std::span<const ExtensionRecord> extensions, MemoryBudget& budget) {
  VersionRecords records;
  // Kept apart from records.identities because a plain vector cannot tell "not given" from "given
  // but empty", and a second record must fail even after an empty first one.
  std::optional<std::vector<FileIdentityRecord>> identities;
  for (const ExtensionRecord& record : extensions) {
    switch (record.kind) {
      case VERSION_RECORD:
        KELP_TRY(read_once(records.version, record, budget, read_version).context("corrupt version record"));
        break;
      case FILE_IDENTITY_RECORD:
        KELP_TRY(read_once(identities, record, budget, read_identities).context("corrupt file identity record"));
        break;
      case CHUNK_ID_RECORD:
        KELP_TRY(read_once(records.chunk_ids, record, budget, read_chunk_ids).context("corrupt chunk id record"));
        break;
      default:
        break;  // a later kind
    }
  }
  if (identities) records.identities = std::move(*identities);
  return records;
}

Result<void> check_version_records(const VersionRecords& records, const DiskIndex& index,
                                   std::uint64_t index_offset) {
  const auto check = [&]() -> Result<void> {
    for (const FileIdentityRecord& id : records.identities) {
      // The range test must stay first, since the entry number is then used as a subscript.
      if (id.entry >= index.entries.size() || !std::holds_alternative<File>(index.entries[id.entry].kind)) {
        return fail("identity of entry " + std::to_string(id.entry) + ", which is not a file");
      }
    }
    if (records.chunk_ids &&
        std::uint64_t{records.chunk_ids->first} + records.chunk_ids->ids.size() > index.chunk_sizes.size()) {
      return fail("chunk ids beyond the chunk table");
    }
    // Equality is allowed: the index may start right where the earlier file ended.
    if (records.version && records.version->length_before > index_offset) {
      return fail("version begins after its own index");
    }
    return {};
  };
  return check().context("corrupt version records");
}

VersionEntry latest_version(const Archive& archive) {
  // Run at once as a lambda so that KELP_TRY returns a failure into latest_records instead of
  // leaving latest_version.
  const auto latest_records = [&]() -> Result<VersionRecords> {
    if (!archive.metadata) return VersionRecords{};
    MemoryBudget budget(index_size_limit(archive.bytes().size()));
    VersionRecords records = KELP_TRY(decode_version_records(archive.metadata->extensions, budget));
    KELP_TRY(check_version_records(records, archive.index, archive.index_location.offset));
    return records;
  }();
  if (!latest_records || !latest_records->version) {
    VersionEntry entry = unrecorded_version(archive.index_location);
    // The entry stays readable, because the archive's index is already open; only its version
    // records are unusable. Its number 1 also stops version_chain here.
    if (!latest_records) entry.problem = latest_records.error();
    return entry;
  }
  return {.info = *latest_records->version, .location = archive.index_location, .records = *latest_records};
}

VersionEntry previous_version(const VersionEntry& later, const Archive& earlier) {
  // The callback ignores the location because the caller has already opened that index. Going
  // through previous_entry applies the same start and sequence rules as version_chain, with the
  // check against the index added.
  return previous_entry(later, [&](IndexLocation) -> Result<VersionRecords> {
    if (earlier.metadata_problem) return fail(earlier.metadata_problem->error);
    if (!earlier.metadata) return VersionRecords{};
    MemoryBudget budget(index_size_limit(earlier.bytes().size()));
    VersionRecords records = KELP_TRY(decode_version_records(earlier.metadata->extensions, budget));
    KELP_TRY(check_version_records(records, earlier.index, earlier.index_location.offset));
    return records;
  });
}

std::vector<VersionEntry> version_chain(const Archive& archive) {
  std::vector<VersionEntry> chain{latest_version(archive)};
  const std::uint64_t limit = index_size_limit(archive.bytes().size());
  const auto read = [&](IndexLocation where) {
    // The pointer ends before the later version's start, inside the archive.
    return records_in(archive.bytes().subspan(where.offset, where.length), limit);
  };
  while (chain.back().info.number > 1 && chain.back().readable) chain.push_back(previous_entry(chain.back(), read));
  std::ranges::reverse(chain);
  return chain;
}

VersionSelector parse_version_selector(const std::string& text) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed, so "-1" is a number, while "2a", "+2", "0" and values beyond
  // 64 bits become names.
  if (error == std::errc() && end == text.data() + text.size() && number != 0) return number;
  return text;
}

// The result points into chain, which must outlive it and stay unmodified while it is used.
Result<const VersionEntry*> select_version(const std::vector<VersionEntry>& chain, const VersionSelector& selector) {
  const VersionEntry* found = nullptr;
  if (const auto* number = std::get_if<std::int64_t>(&selector)) {
    const auto count = static_cast<std::int64_t>(chain.size());
    // Negative numbers count from the end. In a chain of three, 1 gives position 0, -1 gives 2 and
    // -3 gives 0; 4 gives 3 and -4 gives -1, both refused below.
    const std::int64_t position = *number > 0 ? *number - 1 : count + *number;
    if (position < 0 || position >= count) return fail("no version " + version_label(*number, chain.size()));
    found = &chain[static_cast<std::size_t>(position)];
  } else {
    const std::string& name = std::get<std::string>(selector);
    // The search runs from the front, so with a repeated name and an oldest-first chain the oldest
    // match wins.
    const auto named = std::ranges::find_if(chain, [&](const VersionEntry& v) { return v.info.name == name; });
    if (named == chain.end()) return fail("no version named " + name);
    found = &*named;
  }
  KELP_TRY(check_readable(*found));
  return found;
}

Result<void> check_readable(const VersionEntry& version) {
  // Only the flag decides: a latest version that carries a problem but is still readable passes.
  if (version.readable) return {};
  Error error("version " + std::to_string(version.info.number) + " cannot be read");
  if (version.problem) error = std::move(error).caused_by(*version.problem);
  return fail(std::move(error));
}

Result<Archive> open_version(const std::filesystem::path& path, const std::optional<VersionSelector>& selector) {
  Archive archive = KELP_TRY(open_archive_or_last_version(path));
  if (!selector) return archive;
  // Built before any reload, while the archive still holds its latest index, where the walk
  // starts. The selected pointer refers to this local chain, so it stays valid while reload_index
  // changes the archive.
  const std::vector<VersionEntry> chain = version_chain(archive);
  const VersionEntry* version = KELP_TRY(select_version(chain, *selector));
  // Selecting the latest version, as with -1, matches the index already open and skips the reload.
  if (version->location.offset != archive.index_location.offset) {
    KELP_TRY(reload_index(archive, version->location).context("version " + std::to_string(version->info.number)));
  }
  return archive;
}

}  // namespace kelp::archive
