// The metadata extension: what a file tree holds besides its members' bytes and
// the index's mode and whole-second time (owners and their names, hard links,
// extended attributes, nanosecond times, FIFOs and devices).
//
// It is one zstd skippable frame after the index frame, inside the index bytes
// that the footer covers. A reader that does not know it skips it as any zstd
// decoder skips such a frame, so it reads the archive as if the frame were not
// there. The layout is documented in docs/metadata.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/index.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::archive {

// The skippable frame's magic (zstd reserves 0x184D2A50 to 0x184D2A5F).
inline constexpr std::uint32_t METADATA_FRAME_MAGIC = 0x184D2A5B;
// The version this reader and writer know.
inline constexpr std::uint32_t METADATA_VERSION = 1;
// `EntryMeta::link` of an entry that is not another name of an earlier one.
inline constexpr std::uint32_t NO_LINK = 0xFFFFFFFF;
// The largest extended attribute name and value Linux keeps.
inline constexpr std::size_t MAX_XATTR_NAME = 255;
inline constexpr std::size_t MAX_XATTR_VALUE = 65536;

struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01 UTC
  std::uint32_t nanoseconds = 0;  // below 10^9
  bool operator==(const Timestamp&) const = default;
};

struct Xattr {
  std::string name;  // with its namespace: "user.x", "security.capability", ...
  ByteVector value;
  bool operator==(const Xattr&) const = default;
};

// What one entry keeps besides its index record.
struct EntryMeta {
  std::uint32_t entry = 0;  // number of the entry in the index
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  Timestamp mtime;
  std::uint32_t link = NO_LINK;  // an earlier `File` entry that names the same file
  std::vector<Xattr> xattrs;
  bool operator==(const EntryMeta&) const = default;
};

enum class SpecialKind : std::uint8_t { Fifo = 0, CharDevice = 1, BlockDevice = 2 };

// A FIFO or device: not an index entry, so that a reader of the index alone sees
// nothing it would not know how to restore.
struct SpecialFile {
  std::string path;  // an archive path, as entries have
  SpecialKind kind = SpecialKind::Fifo;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  Timestamp mtime;
  std::vector<Xattr> xattrs;
  bool operator==(const SpecialFile&) const = default;
};

// A user or group number with its name where the archive was made.
struct IdName {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const IdName&) const = default;
};

// A record of a later kind (the versions of an archive, docs/versions.md), kept as
// its bytes: each kind has its own reader, and a reader skips the kinds it does
// not know.
struct ExtensionRecord {
  std::uint32_t kind = 0;
  ByteVector body;
  bool operator==(const ExtensionRecord&) const = default;
};

struct ArchiveMetadata {
  std::vector<IdName> users;   // ascending id
  std::vector<IdName> groups;  // ascending id
  std::vector<EntryMeta> records;  // ascending entry number
  std::vector<SpecialFile> specials;
  // Written after `specials` only when there are any, so that a frame without
  // them is byte for byte the frame of a writer that knew none.
  std::vector<ExtensionRecord> extensions;
  bool operator==(const ArchiveMetadata&) const = default;
};

// The skippable frame holding `metadata`: its magic, its length, and a zstd frame
// (with content checksum) of the encoded record. Fails with zstd's error text, or
// "metadata too large for its frame" beyond 4 GiB.
[[nodiscard]] Result<ByteVector> encode_metadata_frame(const ArchiveMetadata& metadata);

// The content of the first metadata frame among the zstd frames of `index_bytes`
// (the whole index area), or nothing when there is none. Frames that do not parse
// end the search: the index decoder reports them.
[[nodiscard]] std::optional<Bytes> find_metadata_frame(Bytes index_bytes);

// Decodes a metadata frame's content within `limit` decoded bytes, taking its
// memory from `budget`, without checking it against an index: for the records of
// an earlier version's frame, whose index is not opened. Fails as
// `decode_metadata` does.
[[nodiscard]] Result<ArchiveMetadata> decode_metadata_record(Bytes content, std::uint64_t limit,
                                                             MemoryBudget& budget);

// Why a metadata frame is not used.
struct MetadataProblem {
  Error error;
  bool damaged = true;  // false for a version this reader does not know
};

// Decodes a metadata frame's content within `limit` decoded bytes, taking its
// memory from `budget`, and checks it against `index`: entry numbers ascending
// and in range, links to an earlier `File` entry of the same size and digest from
// a `File` entry, nanoseconds below 10^9, attribute names of 1 to 255 bytes and
// values of at most 64 KiB, special paths that are valid archive paths. Fails
// with a `MetadataProblem`: "metadata extension version {} is not known" (not
// damaged), or "corrupt metadata extension" caused by what is wrong.
[[nodiscard]] std::expected<ArchiveMetadata, MetadataProblem> decode_metadata(Bytes content, std::uint64_t limit,
                                                                              MemoryBudget& budget,
                                                                              const DiskIndex& index);

}  // namespace kelp::archive
