// The versions of an archive that `a` added to: for each version, what it is
// (name, time, number, where the previous version's index lies, how long the file
// was before it), the identities of its regular files (which tell the next append
// which inputs are unchanged) and the ids of the chunks it added (which let the
// next append deduplicate against them without decoding a pack).
//
// They are records of the metadata extension (kinds 1 to 3), which readers that do
// not know them skip. The layout and the chain of versions are documented in
// docs/versions.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "archive/archive.hpp"
#include "archive/container.hpp"
#include "archive/metadata.hpp"
#include "support/blake3.hpp"
#include "support/error.hpp"

namespace kelp::archive {

inline constexpr std::uint32_t VERSION_RECORD = 1;
inline constexpr std::uint32_t FILE_IDENTITY_RECORD = 2;
inline constexpr std::uint32_t CHUNK_ID_RECORD = 3;

struct VersionInfo {
  std::string name;
  std::int64_t time_ns = 0;   // when it was made, nanoseconds since 1970 UTC
  std::uint32_t number = 1;   // 1 = oldest
  IndexLocation previous;     // the previous version's index bytes; 0, 0 for the first
  std::uint64_t length_before = 0;  // the file's length before this version was added
  std::uint64_t files = 0;    // regular files
  std::uint64_t bytes = 0;    // their original sizes
  bool operator==(const VersionInfo&) const = default;
};

// Which file a regular-file entry was stored from, and as what.
struct FileIdentityRecord {
  std::uint32_t entry = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentityRecord&) const = default;
};

// The ids of chunks `first` .. `first + ids.size() - 1`.
struct ChunkIdRun {
  std::uint32_t first = 0;
  std::vector<Digest> ids;
  bool operator==(const ChunkIdRun&) const = default;
};

struct VersionRecords {
  std::optional<VersionInfo> version;
  std::vector<FileIdentityRecord> identities;  // ascending entry numbers
  std::optional<ChunkIdRun> chunk_ids;
  bool operator==(const VersionRecords&) const = default;
};

// The extension records of `records` (none for what is absent).
[[nodiscard]] std::vector<ExtensionRecord> encode_version_records(const VersionRecords& records);

// The version records among `extensions`; kinds other than 1 to 3 are skipped.
// Each body must decode exactly, within `budget`. Fails with "corrupt version
// record", "corrupt file identity record" or "corrupt chunk id record", caused by
// what is wrong (a body cut short or too long, a kind given twice, identities not
// ascending, a version number of 0 or a first version that names a previous one).
[[nodiscard]] Result<VersionRecords> decode_version_records(std::span<const ExtensionRecord> extensions,
                                                            MemoryBudget& budget);

// Checks `records` against the index they came with: identity entries are `File`
// entries of that index, chunk ids lie within its chunk table, the previous index
// lies before `index_offset`. Fails with "corrupt version records" caused by what
// is wrong.
[[nodiscard]] Result<void> check_version_records(const VersionRecords& records, const DiskIndex& index,
                                                 std::uint64_t index_offset);

// One version of an archive, as the chain of versions gives it.
struct VersionEntry {
  VersionInfo info;         // a version that `c` wrote has number 1 and no name
  IndexLocation location;   // its index bytes
  VersionRecords records;
  bool readable = true;     // false when its records could not be read (damage)
  std::optional<Error> problem;  // why, when not readable
};

// The versions of `archive`, oldest first, from its latest index back along the
// previous-index pointers. A version whose records cannot be read ends the chain
// there: it is listed, not `readable`, with the reason. An archive without
// version records (one `c` wrote) has one version.
[[nodiscard]] std::vector<VersionEntry> version_chain(const Archive& archive);

// The latest version of `archive`, the last of its chain: unrecorded (number 1)
// when its index carries no version record, with the problem when its records
// cannot be read or do not match its index.
[[nodiscard]] VersionEntry latest_version(const Archive& archive);

// The version before `later` (a readable version above 1), whose index bytes
// `later.info.previous` the caller has opened as `earlier` (`open_archive_at`):
// its records come from `earlier`'s metadata extension and are checked against
// `earlier`'s index. It is not `readable` when `later` begins after its own
// index, when `earlier`'s metadata extension is not used (its problem) or its
// records do not match, or when they do not give the version number that follows.
[[nodiscard]] VersionEntry previous_version(const VersionEntry& later, const Archive& earlier);

// Fails with "version {} cannot be read", caused by its problem, for a version
// that is not `readable`.
[[nodiscard]] Result<void> check_readable(const VersionEntry& version);

// Which version a command acts on: a number (1 = oldest, negative from the
// latest, -1 = the latest) or a name.
using VersionSelector = std::variant<std::int64_t, std::string>;

// Parses the value of `--version`: an integer other than 0 is a number, anything
// else a name.
[[nodiscard]] VersionSelector parse_version_selector(const std::string& text);

// The version of `chain` that `selector` names. Fails with "no version {} in the
// archive (it has {})" or "no version named {}", or with the version's problem
// when its records cannot be read.
[[nodiscard]] Result<const VersionEntry*> select_version(const std::vector<VersionEntry>& chain,
                                                         const VersionSelector& selector);

// Opens the archive at `path` as `open_archive` does, then, when `selector` names
// an earlier version, that version's index in its place (with every check of an
// opening, against that version's own packs). Fails with the errors of
// `open_archive` and `select_version`.
[[nodiscard]] Result<Archive> open_version(const std::filesystem::path& path,
                                           const std::optional<VersionSelector>& selector);

}  // namespace kelp::archive
