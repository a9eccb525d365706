// Opening an archive: the file mapped read-only, the footer and index checked, and
// the tables that later lookups use (chunk table, reference table, decoded filter
// list) derived once. Opening reads only the footer and the index, never a pack.
//
// An `Archive` is read-only after `open_archive` returns and may be shared by any
// number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/container.hpp"
#include "archive/index.hpp"
#include "archive/metadata.hpp"
#include "platform/platform.hpp"
#include "support/file.hpp"

namespace kelp::archive {

// "No chunk" in `ChunkRef::base`, "no pack" in the reference table.
inline constexpr std::uint32_t NONE = 0xFFFFFFFF;

// Memory that commands keep per chunk besides the chunk table (a digest and a
// position for extraction and testing); opening an archive reserves it in the
// archive's memory budget.
inline constexpr std::uint64_t READER_BYTES_PER_CHUNK = 48;

// Bits of a delta's neighbour mask: which neighbours of its base join the
// dictionary.
inline constexpr std::uint8_t NEIGHBOUR_BELOW = 1;  // chunk base - 1
inline constexpr std::uint8_t NEIGHBOUR_ABOVE = 2;  // chunk base + 1

// The chunks whose content makes up a delta's dictionary, in dictionary order: the
// lower neighbour, the upper neighbour (as the mask names them), then the base.
// Iterate over the object itself (`for (c : chunk.dictionary())`), which keeps a
// temporary alive for the loop.
class DictionaryChunks {
 public:
  DictionaryChunks(std::uint32_t base, std::uint8_t mask) {
    if ((mask & NEIGHBOUR_BELOW) != 0) numbers_[count_++] = base - 1;
    if ((mask & NEIGHBOUR_ABOVE) != 0) numbers_[count_++] = base + 1;
    numbers_[count_++] = base;
  }
  [[nodiscard]] const std::uint32_t* begin() const { return numbers_.data(); }
  [[nodiscard]] const std::uint32_t* end() const { return numbers_.data() + count_; }

 private:
  std::array<std::uint32_t, 3> numbers_{};
  std::size_t count_ = 0;
};

// What is known of one stored chunk.
struct ChunkRef {
  std::uint32_t pack = 0;        // pack holding the chunk
  std::uint32_t offset = 0;      // offset of its stored bytes in the decoded pack
  std::uint32_t stored_len = 0;  // stored length
  std::uint32_t plain_len = 0;   // plain length (differs from stored_len for deltas)
  std::uint32_t base = NONE;     // base chunk of a delta chunk
  std::uint8_t neighbours = 0;   // delta neighbour mask: 1 = base - 1, 2 = base + 1
  [[nodiscard]] bool is_delta() const { return base != NONE; }
  // The dictionary chunks of a delta chunk.
  [[nodiscard]] DictionaryChunks dictionary() const { return {base, neighbours}; }
};

struct Archive {
  MappedFile file;  // the whole archive file
  // The length of the archive in `file`: the whole file, or the bytes up to the
  // end of the last complete version when an interrupted append left more.
  std::uint64_t length = 0;
  platform::FileIdentity identity;  // which file it is, so extraction never overwrites it
  IndexLocation index_location;
  DiskIndex index;
  std::vector<ChunkRef> chunks;                // by chunk number
  std::vector<std::uint32_t> pack_first_chunk;  // first chunk of each pack, plus the total
  std::vector<std::uint32_t> references;        // reference pack of each pack, or NONE
  std::vector<FilterEntry> filters;             // decoded filter list, ascending chunk
  // The metadata extension, when the archive has one that this reader can use.
  std::optional<ArchiveMetadata> metadata;
  // Why the archive's metadata frame is not used, when it has one that is not.
  std::optional<MetadataProblem> metadata_problem;

  [[nodiscard]] Bytes bytes() const { return file.bytes().first(static_cast<std::size_t>(length)); }
  // Bytes after the last complete version, left by an interrupted append.
  [[nodiscard]] std::uint64_t ignored_bytes() const { return file.size() - length; }
  [[nodiscard]] std::uint32_t chunk_count() const { return static_cast<std::uint32_t>(chunks.size()); }
  [[nodiscard]] std::uint32_t pack_count() const { return static_cast<std::uint32_t>(index.packs.size()); }
  // The stored bytes of pack `p` in the mapped file (`p` must be valid).
  [[nodiscard]] Bytes stored_pack(std::uint32_t p) const {
    const PackEntry& entry = index.packs[p];
    return bytes().subspan(static_cast<std::size_t>(entry.offset), entry.stored_len);
  }
};

// Opens and validates the archive at `path`. The decoded index and the tables
// derived from it (with READER_BYTES_PER_CHUNK per chunk) must fit within the same
// limit as the decompressed index, `index_size_limit`. Fails with "open {}" (caused
// by the operating-system error), the container errors of container.hpp, "index
// larger than {}: corrupt archive" when they do not fit, "corrupt index" (caused by
// the decoding error when the record does not decode), "corrupt pack {}" (also for
// an empty chunk), "chunk outside pack", "corrupt delta", "chained delta", "corrupt delta
// neighbours", "delta dictionary too large", "corrupt xform table[: ...]",
// "corrupt pack reference", "chained pack reference", "corrupt filter list" or
// "corrupt pack table". A metadata frame that cannot be used does not fail the
// opening: the archive then has no `metadata` and says why in `metadata_problem`.
[[nodiscard]] Result<Archive> open_archive(const std::filesystem::path& path);

// Opens the archive at `path` as `open_archive` does, except that a file whose end
// is not a valid footer is opened as the longest prefix that is a complete
// archive, as an interrupted append leaves it: the file then has `ignored_bytes`.
// Fails as `open_archive` does when no prefix opens.
[[nodiscard]] Result<Archive> open_archive_or_last_version(const std::filesystem::path& path);

// The interrupted append's note, once per opening, for an archive with
// `ignored_bytes`: "{path}: {N} bytes after the last complete version (an
// interrupted append) are ignored".
void note_ignored_bytes(const Archive& archive, const std::filesystem::path& path);

// Replaces the index of the opened `archive` with the index bytes at `where` (an
// earlier version's), with every check of opening against that index's own packs.
// Fails with the errors of `open_archive`; the archive is then unusable.
[[nodiscard]] Result<void> reload_index(Archive& archive, IndexLocation where);

// Opens the first `length` bytes of the file at `path` as an archive whose index
// bytes lie at `where` (an earlier version's, as the chain of versions gives
// them), with every check of opening. Fails with the errors of `open_archive`.
[[nodiscard]] Result<Archive> open_archive_at(const std::filesystem::path& path, IndexLocation where,
                                              std::uint64_t length);

// Prints, when the archive's metadata frame is not used, the warning that says
// why: "warning: {reason}: metadata extension ignored", the reason's causes
// joined by ": ".
void warn_if_metadata_ignored(const Archive& archive);

// The metadata record of entry `entry`, or null.
[[nodiscard]] const EntryMeta* metadata_for(const Archive& archive, std::uint32_t entry);

// Owner and group of an entry where the archive was made, as far as the archive
// keeps them: ids and names are nothing when it does not.
struct Owner {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::string_view> user;   // valid while the archive lives
  std::optional<std::string_view> group;
};
[[nodiscard]] Owner owner_of(const Archive& archive, std::uint32_t entry);

// The name of user (or group) `id` in `names` (ascending ids), or nothing.
[[nodiscard]] std::optional<std::string_view> name_of(const std::vector<IdName>& names, std::uint32_t id);

// Whether a transform record of `kind` keeps to the sizes a reader accepts, for an
// original of `original_size` bytes stored as a stream of `stored_size` bytes: a
// deflate-container stream rebuilds at most 2 × its size + 64 KiB, and a JPEG and
// its stream are at most 128 MiB each. Opening an archive applies it to every
// record, and a writer declines a transform that fails it. Fails with "corrupt
// xform table: size" or "corrupt xform table: jpeg size".
[[nodiscard]] Result<void> check_xform_sizes(XformKind kind, std::uint64_t original_size, std::uint64_t stored_size);

// The number of bytes `map` stands for, checked against the chunk table. Fails with
// "bad span", "bad chunk id", "bad tail" or "file size overflow".
[[nodiscard]] Result<std::uint64_t> file_map_size(const Archive& archive, const FileMap& map);

// The layout of pack `p` (a valid pack number) of `archive`.
[[nodiscard]] PackLayout pack_layout(const Archive& archive, std::uint32_t p);

// The transform record of entry `file` among `xforms` (sorted by entry, as an
// index holds them), or null.
[[nodiscard]] const XformMeta* xform_for(std::span<const XformMeta> xforms, std::uint32_t file);
[[nodiscard]] inline const XformMeta* xform_for(const Archive& archive, std::uint32_t file) {
  return xform_for(archive.index.xforms, file);
}

// The size file entry `number` (`file`) had before it was stored: the original
// size of a transformed file (its record among `xforms`), else the size of its
// stored content.
[[nodiscard]] std::uint64_t original_size(std::span<const XformMeta> xforms, std::size_t number, const File& file);
[[nodiscard]] inline std::uint64_t original_size(const Archive& archive, std::size_t number, const File& file) {
  return original_size(archive.index.xforms, number, file);
}

// How `l` shows the members: type, size and path (`Plain`); mode, size, local
// modification time, path and link target (`Long`); one JSON document with every
// entry and the totals (`Json`).
enum class ListFormat { Plain, Long, Json };

// The `l` command: lists the members of the archive at `path` on standard output
// in `format`, then (plain and long) the summary line; with `version` (the text of
// `--version`, see versions.hpp) the members of that version. A reader that closes
// the pipe early ends the listing quietly. Fails with the errors of `open_archive`
// and `open_version`, or "writing standard output" (caused by the operating-system
// error).
[[nodiscard]] Result<void> run_list(const std::filesystem::path& path, ListFormat format = ListFormat::Plain,
                                    const std::optional<std::string>& version = std::nullopt);

// `l --versions`: one line per version of the archive at `path`, oldest first:
// number, local time, files, bytes, bytes the version added, name; then
// "{N} version(s), archive {size}". With `json` one JSON document instead. A
// version that cannot be read is listed with the reason. Fails as `run_list`.
[[nodiscard]] Result<void> run_list_versions(const std::filesystem::path& path, bool json);

// A stored mode as `ls -l` shows it: the type letter ('d', 'l', '-') from `kind`,
// then the read, write and execute letters of owner, group and others, with the
// setuid, setgid and sticky bits as s/S and t/T ("drwxr-x---", "-rwsr-xr-x").
[[nodiscard]] std::string mode_text(const Entry& entry);

// A modification time (seconds since 1970 UTC) in local time, ISO 8601 with a
// blank between date and time: "2026-01-04 07:42:27".
[[nodiscard]] std::string local_time_text(std::int64_t mtime);

}  // namespace kelp::archive
