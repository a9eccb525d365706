#include "archive/archive.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>

#include "support/progress.hpp"

namespace kelp::archive {

namespace {

constexpr std::uint64_t MAX_PACKS = 4294967294;
constexpr std::uint64_t MAX_CHUNKS = 4294967293;
// zstd cannot expand one stored byte into more than this many decoded bytes, so a
// larger recorded ratio can only come from a damaged index.
constexpr std::uint64_t MAX_EXPANSION = 32768;
constexpr std::uint32_t MAX_DELTA_PLAIN_LEN = 16u << 20;
constexpr std::uint64_t MAX_DELTA_DICTIONARY = 1u << 20;
constexpr std::uint64_t MAX_JPEG_SIZE = 128u << 20;
// Bounds on the original of a transformed member; larger recorded sizes can only
// come from a damaged transform table.
constexpr std::uint64_t DEFLATE_SIZE_SLACK = 65536;
constexpr std::uint8_t NEIGHBOUR_MASKS = NEIGHBOUR_BELOW | NEIGHBOUR_ABOVE;

// ---- Loading ----------------------------------------------------------------------

Result<void> map_archive(const std::filesystem::path& path, Archive& archive) {
  const UniqueFd fd = KELP_TRY(open_read_only(path).context("open " + path.string()));
  archive.identity = KELP_TRY(platform::identity_of(fd.get()).context("reading " + path.string()));
  const std::uint64_t length = KELP_TRY(file_size(fd.get()).context("reading " + path.string()));
  // An archive cut short by someone else while it is read then reads as zeros,
  // which fails its checks, instead of ending the process.
  archive.file = KELP_TRY(
      MappedFile::map(fd.get(), length, Access::Random, Guard::Truncation).context("reading " + path.string()));
  archive.length = length;
  return {};
}

// The decoded index; the decompressed bytes are released on return. Its memory is
// taken from `budget`.
Result<DiskIndex> load_index(Bytes file, IndexLocation where, MemoryBudget& budget) {
  const ByteVector encoded = KELP_TRY(read_index(file, where));
  auto index = decode_index(encoded, budget);
  if (!index && budget.exceeded()) return fail(index_too_large(index_size_limit(file.size())));
  return std::move(index).context("corrupt index");
}

// Takes the memory of the tables derived from `index` from `budget`: per chunk its
// `ChunkRef` and the per-chunk tables of the commands, per pack its first chunk and
// reference, per filter its decoded entry.
Result<void> charge_derived_tables(const DiskIndex& index, std::uint64_t file_length, MemoryBudget& budget) {
  const std::uint64_t bytes = index.chunk_sizes.size() * (sizeof(ChunkRef) + READER_BYTES_PER_CHUNK) +
                              index.packs.size() * 2 * sizeof(std::uint32_t) +
                              index.filters.size() * sizeof(FilterEntry);
  if (!budget.take(bytes)) return fail(index_too_large(index_size_limit(file_length)));
  return {};
}

// ---- Checks and derived tables, in the order they are made -------------------------

Result<void> check_counts(const DiskIndex& index) {
  if (index.packs.size() != index.pack_chunk_counts.size() || index.packs.size() > MAX_PACKS ||
      index.chunk_sizes.size() > MAX_CHUNKS) {
    return fail("corrupt index");
  }
  return {};
}

std::unexpected<Error> corrupt_pack(std::size_t pack) { return fail("corrupt pack " + std::to_string(pack)); }

bool pack_lengths_consistent(const PackEntry& pack) {
  if (pack.raw) return pack.stored_len == pack.raw_len;
  return pack.raw_len <= std::uint64_t{pack.stored_len} * MAX_EXPANSION;
}

// Numbers the chunks pack by pack and places each in its decoded pack.
Result<void> build_chunk_table(Archive& archive) {
  const DiskIndex& index = archive.index;
  archive.chunks.reserve(index.chunk_sizes.size());
  archive.pack_first_chunk.reserve(index.packs.size() + 1);
  for (std::size_t p = 0; p < index.packs.size(); ++p) {
    const PackEntry& pack = index.packs[p];
    if (!pack_lengths_consistent(pack)) return corrupt_pack(p);
    archive.pack_first_chunk.push_back(archive.chunk_count());
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < index.pack_chunk_counts[p]; ++i) {
      if (archive.chunks.size() == index.chunk_sizes.size()) return fail("corrupt index");
      const std::uint32_t size = index.chunk_sizes[archive.chunks.size()];
      // The writer never stores an empty chunk; only a forged index has them, where
      // millions of them would cost time and memory without a byte behind them.
      if (size == 0) return corrupt_pack(p);
      if (offset + size > pack.raw_len) return fail("chunk outside pack");
      archive.chunks.push_back({.pack = static_cast<std::uint32_t>(p),
                                .offset = static_cast<std::uint32_t>(offset),
                                .stored_len = size,
                                .plain_len = size});
      offset += size;
    }
    if (offset != pack.raw_len) return corrupt_pack(p);
  }
  if (archive.chunks.size() != index.chunk_sizes.size()) return fail("corrupt index");
  archive.pack_first_chunk.push_back(archive.chunk_count());
  return {};
}

bool delta_valid(const DeltaEntry& delta, const DeltaEntry* previous, const std::vector<ChunkRef>& chunks) {
  if (delta.chunk >= chunks.size() || delta.base == delta.chunk || delta.base >= chunks.size()) return false;
  if (previous != nullptr && delta.chunk <= previous->chunk) return false;
  return delta.plain_len <= MAX_DELTA_PLAIN_LEN &&
         delta.plain_len <= std::uint64_t{chunks[delta.chunk].stored_len} * MAX_EXPANSION;
}

Result<void> apply_deltas(Archive& archive) {
  const DeltaEntry* previous = nullptr;
  for (const DeltaEntry& delta : archive.index.deltas) {
    if (!delta_valid(delta, previous, archive.chunks)) return fail("corrupt delta");
    ChunkRef& chunk = archive.chunks[delta.chunk];
    chunk.base = delta.base;
    chunk.plain_len = delta.plain_len;
    previous = &delta;
  }
  for (const DeltaEntry& delta : archive.index.deltas) {
    if (archive.chunks[delta.base].is_delta()) return fail("chained delta");
  }
  return {};
}

bool neighbour_mask_valid(std::uint8_t mask, std::uint32_t base, std::size_t chunk_count) {
  if ((mask & ~NEIGHBOUR_MASKS) != 0) return false;
  if ((mask & NEIGHBOUR_BELOW) != 0 && base == 0) return false;
  return (mask & NEIGHBOUR_ABOVE) == 0 || std::uint64_t{base} + 1 < chunk_count;
}

Result<void> apply_neighbours(Archive& archive) {
  const ByteVector& masks = archive.index.neighbours;
  const std::vector<DeltaEntry>& deltas = archive.index.deltas;
  if (masks.empty()) return {};
  if (masks.size() != deltas.size()) return fail("corrupt delta neighbours");
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const std::uint8_t mask = masks[i];
    const std::uint32_t base = deltas[i].base;
    if (!neighbour_mask_valid(mask, base, archive.chunks.size())) return fail("corrupt delta neighbours");
    const DictionaryChunks dictionary(base, mask);
    std::uint64_t dictionary_len = 0;
    for (const std::uint32_t n : dictionary) {
      if (archive.chunks[n].is_delta()) return fail("chained delta");
      dictionary_len += archive.chunks[n].stored_len;
    }
    if (mask != 0 && dictionary_len > MAX_DELTA_DICTIONARY) return fail("delta dictionary too large");
    archive.chunks[deltas[i].chunk].neighbours = mask;
  }
  return {};
}

std::uint64_t max_deflate_original(std::uint64_t stored_size) {
  std::uint64_t bound = 0;
  if (__builtin_mul_overflow(stored_size, 2, &bound) || __builtin_add_overflow(bound, DEFLATE_SIZE_SLACK, &bound)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bound;
}

Result<void> check_xform(const XformMeta& xform, const XformMeta* previous, const std::vector<Entry>& entries) {
  if (xform.file >= entries.size() || (previous != nullptr && xform.file <= previous->file)) {
    return fail("corrupt xform table");
  }
  const auto* file = std::get_if<File>(&entries[xform.file].kind);
  if (file == nullptr) return fail("corrupt xform table: not a file");
  return check_xform_sizes(xform.kind, xform.size, file->size);
}

Result<void> check_xforms(const DiskIndex& index) {
  const XformMeta* previous = nullptr;
  for (const XformMeta& xform : index.xforms) {
    KELP_TRY(check_xform(xform, previous, index.entries));
    previous = &xform;
  }
  return {};
}

bool pack_ref_valid(const PackRef& ref, const PackRef* previous, const std::vector<PackEntry>& packs) {
  if (ref.pack >= packs.size() || (previous != nullptr && ref.pack <= previous->pack)) return false;
  return ref.reference < ref.pack && !packs[ref.pack].raw;
}

Result<void> build_reference_table(Archive& archive) {
  const DiskIndex& index = archive.index;
  archive.references.assign(index.packs.size(), NONE);
  const PackRef* previous = nullptr;
  for (const PackRef& ref : index.pack_refs) {
    if (!pack_ref_valid(ref, previous, index.packs)) return fail("corrupt pack reference");
    archive.references[ref.pack] = ref.reference;
    previous = &ref;
  }
  for (const PackRef& ref : index.pack_refs) {
    if (archive.references[ref.reference] != NONE) return fail("chained pack reference");
  }
  return {};
}

// Undoes the difference coding of the stored filter list.
Result<void> decode_filters(Archive& archive) {
  const std::vector<FilterEntry>& stored = archive.index.filters;
  archive.filters.reserve(stored.size());
  std::uint64_t chunk = 0;
  std::uint32_t position = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Differences of at least 1 keep the chunk numbers strictly ascending.
    if (i > 0 && stored[i].chunk == 0) return fail("corrupt filter list");
    chunk += stored[i].chunk;
    position += stored[i].position;
    // The chunk count is below 2^32, so this also rejects a sum beyond 32 bits.
    if (chunk >= archive.chunks.size() || archive.chunks[chunk].is_delta()) return fail("corrupt filter list");
    archive.filters.push_back({static_cast<std::uint32_t>(chunk), position});
  }
  return {};
}

Result<void> check_pack_area(const Archive& archive) {
  std::uint64_t position = ARCHIVE_MAGIC.size();
  for (const PackEntry& pack : archive.index.packs) {
    if (pack.offset != position) return fail("corrupt pack table");
    position += pack.stored_len;
  }
  if (position != archive.index_location.offset) return fail("corrupt pack table");
  return {};
}

// ---- File maps --------------------------------------------------------------------

Result<std::uint64_t> span_size(const Archive& archive, const Span& span) {
  // Even an empty span names chunks, and an archive without chunks has none.
  if (archive.chunks.empty() || std::uint64_t{span.first} + span.count > archive.chunks.size()) {
    return fail("bad span");
  }
  std::uint64_t size = 0;
  for (std::uint32_t i = 0; i < span.count; ++i) size += archive.chunks[span.first + i].plain_len;
  return size;
}

Result<std::uint64_t> tail_size(const Archive& archive, const Tail& tail) {
  if (tail.chunk >= archive.chunks.size()) return fail("bad chunk id");
  if (tail.len > archive.chunks[tail.chunk].plain_len) return fail("bad tail");
  return tail.len;
}

Result<std::uint64_t> segment_size(const Archive& archive, const Segment& segment) {
  if (const auto* zero = std::get_if<Zero>(&segment)) return zero->len;
  if (const auto* span = std::get_if<Span>(&segment)) return span_size(archive, *span);
  return tail_size(archive, std::get<Tail>(segment));
}

// The metadata extension, or why it is not used; the archive's data is whole
// either way.
void load_metadata(Archive& archive, MemoryBudget& budget) {
  const IndexLocation where = archive.index_location;
  const Bytes index_bytes =
      archive.bytes().subspan(static_cast<std::size_t>(where.offset), static_cast<std::size_t>(where.length));
  const std::optional<Bytes> frame = find_metadata_frame(index_bytes);
  if (!frame) return;
  auto metadata = decode_metadata(*frame, index_size_limit(archive.bytes().size()), budget, archive.index);
  if (metadata) {
    archive.metadata = std::move(*metadata);
  } else {
    archive.metadata_problem = std::move(metadata.error());
  }
}

}  // namespace

Result<void> check_xform_sizes(XformKind kind, std::uint64_t original_size, std::uint64_t stored_size) {
  if (kind == XformKind::Deflate && original_size > max_deflate_original(stored_size)) {
    return fail("corrupt xform table: size");
  }
  if (kind == XformKind::Jpeg && (stored_size > MAX_JPEG_SIZE || original_size > MAX_JPEG_SIZE)) {
    return fail("corrupt xform table: jpeg size");
  }
  return {};
}

namespace {

// Everything of an opening after the index is located: the index decoded and
// checked, the tables derived, the metadata extension read.
Result<void> load_tables(Archive& archive, IndexLocation where) {
  archive.index_location = where;
  archive.chunks.clear();
  archive.pack_first_chunk.clear();
  archive.references.clear();
  archive.filters.clear();
  archive.metadata.reset();
  archive.metadata_problem.reset();
  // The index and everything derived from it stay within the same limit as the
  // decompressed index itself: no archive can make a reader use more memory than
  // its own size accounts for.
  MemoryBudget budget(index_size_limit(archive.bytes().size()));
  archive.index = KELP_TRY(load_index(archive.bytes(), archive.index_location, budget));
  KELP_TRY(check_counts(archive.index));
  KELP_TRY(charge_derived_tables(archive.index, archive.bytes().size(), budget));
  KELP_TRY(build_chunk_table(archive));
  KELP_TRY(apply_deltas(archive));
  KELP_TRY(apply_neighbours(archive));
  KELP_TRY(check_xforms(archive.index));
  KELP_TRY(build_reference_table(archive));
  KELP_TRY(decode_filters(archive));
  KELP_TRY(check_pack_area(archive));
  load_metadata(archive, budget);
  return {};
}

// The end of the last complete archive in `archive`'s file: the longest prefix
// that ends in a footer describing an index that ends where it begins, and that
// opens with every check. Such a prefix is what an append leaves behind it until
// its own footer is written; an archive stored inside a pack cannot pass, since its
// footer counts offsets from its own start.
Result<void> open_last_version(Archive& archive) {
  const Bytes whole = archive.file.bytes();
  for (std::size_t end = whole.size(); end >= MIN_ARCHIVE_LEN; --end) {
    const std::uint8_t* at = whole.data() + end - ARCHIVE_MAGIC.size();
    if (at[0] != ARCHIVE_MAGIC[0] || !std::equal(ARCHIVE_MAGIC.begin(), ARCHIVE_MAGIC.end(), at)) continue;
    archive.length = end;
    const auto where = locate_index(archive.bytes());
    if (where && load_tables(archive, *where)) return {};
  }
  return fail("not a kelp archive");
}

}  // namespace

Result<Archive> open_archive(const std::filesystem::path& path) {
  Archive archive;
  KELP_TRY(map_archive(path, archive));
  KELP_TRY(load_tables(archive, KELP_TRY(locate_index(archive.bytes()))));
  return archive;
}

Result<Archive> open_archive_or_last_version(const std::filesystem::path& path) {
  Archive archive;
  KELP_TRY(map_archive(path, archive));
  auto where = locate_index(archive.bytes());
  if (where) {
    KELP_TRY(load_tables(archive, *where));
    return archive;
  }
  // Only a file that starts as an archive can be one cut short.
  const Bytes whole = archive.file.bytes();
  if (whole.size() < MIN_ARCHIVE_LEN || !std::equal(ARCHIVE_MAGIC.begin(), ARCHIVE_MAGIC.end(), whole.begin())) {
    return fail(std::move(where.error()));
  }
  if (!open_last_version(archive)) return fail(std::move(where.error()));
  return archive;
}

void note_ignored_bytes(const Archive& archive, const std::filesystem::path& path) {
  if (archive.ignored_bytes() == 0) return;
  progress::warn(path.string() + ": " + std::to_string(archive.ignored_bytes()) +
                 " bytes after the last complete version (an interrupted append) are ignored\n");
}

Result<void> reload_index(Archive& archive, IndexLocation where) { return load_tables(archive, where); }

Result<Archive> open_archive_at(const std::filesystem::path& path, IndexLocation where, std::uint64_t length) {
  Archive archive;
  KELP_TRY(map_archive(path, archive));
  if (length > archive.length) return fail("not a kelp archive");
  archive.length = length;
  KELP_TRY(load_tables(archive, where));
  return archive;
}



void warn_if_metadata_ignored(const Archive& archive) {
  if (!archive.metadata_problem) return;
  const Error& error = archive.metadata_problem->error;
  std::string line = "warning: " + error.message();
  for (const std::string& cause : error.causes()) line += ": " + cause;
  line += ": metadata extension ignored\n";
  progress::warn(line);
}

const EntryMeta* metadata_for(const Archive& archive, std::uint32_t entry) {
  if (!archive.metadata) return nullptr;
  const std::vector<EntryMeta>& records = archive.metadata->records;
  const auto found = std::ranges::lower_bound(records, entry, {}, &EntryMeta::entry);
  return found != records.end() && found->entry == entry ? &*found : nullptr;
}

std::optional<std::string_view> name_of(const std::vector<IdName>& names, std::uint32_t id) {
  const auto found = std::ranges::lower_bound(names, id, {}, &IdName::id);
  if (found == names.end() || found->id != id) return std::nullopt;
  return found->name;
}

Owner owner_of(const Archive& archive, std::uint32_t entry) {
  const EntryMeta* meta = metadata_for(archive, entry);
  if (meta == nullptr) return {};
  return {meta->uid, meta->gid, name_of(archive.metadata->users, meta->uid),
          name_of(archive.metadata->groups, meta->gid)};
}

Result<std::uint64_t> file_map_size(const Archive& archive, const FileMap& map) {
  std::uint64_t total = 0;
  for (const Segment& segment : map) {
    const std::uint64_t size = KELP_TRY(segment_size(archive, segment));
    if (__builtin_add_overflow(total, size, &total)) return fail("file size overflow");
  }
  return total;
}

PackLayout pack_layout(const Archive& archive, std::uint32_t p) {
  PackLayout layout{.number = p, .entry = archive.index.packs[p]};
  if (archive.references[p] != NONE) layout.reference = archive.references[p];
  const std::uint32_t first = archive.pack_first_chunk[p];
  const std::uint32_t end = archive.pack_first_chunk[p + 1];
  // The pack's entries are a contiguous run of the ascending filter list.
  const auto& filters = archive.filters;
  const auto from = std::ranges::lower_bound(filters, first, {}, &FilterEntry::chunk);
  const auto to = std::ranges::lower_bound(from, filters.end(), end, {}, &FilterEntry::chunk);
  for (auto filter = from; filter != to; ++filter) {
    const ChunkRef& chunk = archive.chunks[filter->chunk];
    layout.filtered.push_back({.offset = chunk.offset, .length = chunk.stored_len, .position = filter->position});
  }
  return layout;
}

const XformMeta* xform_for(std::span<const XformMeta> xforms, std::uint32_t file) {
  const auto found = std::ranges::lower_bound(xforms, file, {}, &XformMeta::file);
  return found != xforms.end() && found->file == file ? &*found : nullptr;
}

}  // namespace kelp::archive
