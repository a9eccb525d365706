// The index record of a kelp archive and its byte encoding.
//
// `DiskIndex` describes every pack, stored chunk, delta, member, transform,
// reference pack and filtered chunk of an archive. It is stored, zstd-compressed,
// between the pack area and the footer (see container.hpp).
//
// Encoding: fields in declaration order with no tags or padding; u32/u64/i64
// little-endian; bool as one byte 0 or 1; a sequence (and a byte string) as a u64
// count followed by its elements; an enum as a u32 variant number followed by the
// variant's fields; a digest as its 32 bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/blake3.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::archive {

// Mode values the writer stores (file-type bits plus permission bits).
inline constexpr std::uint32_t MODE_TYPE_MASK = 0170000;
inline constexpr std::uint32_t MODE_FILE = 0100000;
inline constexpr std::uint32_t MODE_DIR = 0040000;
inline constexpr std::uint32_t MODE_SYMLINK = 0120000;

struct PackEntry {
  std::uint64_t offset = 0;      // file offset of the pack's stored bytes
  std::uint32_t stored_len = 0;  // bytes in the file
  std::uint32_t raw_len = 0;     // length of the decoded pack
  bool raw = false;              // stored bytes are the decoded pack itself
  bool operator==(const PackEntry&) const = default;
};

// A chunk stored in BCJ-filtered form: where it lies in its decoded pack, and the
// position it was filtered with.
struct FilteredChunk {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t position = 0;
  bool operator==(const FilteredChunk&) const = default;
};

// What decoding one pack needs to know, without the archive around it: its table
// entry, the pack it was compressed against (if any), and its filtered chunks.
// Readers take it from an opened archive (`pack_layout` of archive.hpp); create
// builds it from its own tables.
struct PackLayout {
  std::uint32_t number = 0;
  PackEntry entry;
  std::optional<std::uint32_t> reference;
  std::vector<FilteredChunk> filtered;
};

struct DeltaEntry {
  std::uint32_t chunk = 0;      // the chunk stored as a delta
  std::uint32_t base = 0;       // the chunk it is a delta against (never a delta itself)
  std::uint32_t plain_len = 0;  // length after the delta is undone
  bool operator==(const DeltaEntry&) const = default;
};

// Segments of a file map; the file's content is their bytes in order.
struct Zero {  // `len` zero bytes
  std::uint64_t len = 0;
  bool operator==(const Zero&) const = default;
};
struct Span {  // chunks first .. first + count - 1, each whole
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool operator==(const Span&) const = default;
};
struct Tail {  // the first `len` bytes of chunk `chunk`
  std::uint32_t chunk = 0;
  std::uint32_t len = 0;
  bool operator==(const Tail&) const = default;
};
using Segment = std::variant<Zero, Span, Tail>;
using FileMap = std::vector<Segment>;

struct Dir {
  bool operator==(const Dir&) const = default;
};
struct Symlink {
  std::string target;  // UTF-8 link target
  bool operator==(const Symlink&) const = default;
};
struct File {
  std::uint64_t size = 0;  // length of the stored content
  FileMap map;
  Digest digest{};  // map digest, see `map_digest`
  bool operator==(const File&) const = default;
};
using Kind = std::variant<Dir, Symlink, File>;

struct Entry {
  std::string path;  // UTF-8, "/"-separated, no leading separator
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 UTC
  Kind kind;
  bool operator==(const Entry&) const = default;
};

enum class XformKind : std::uint32_t { Jpeg = 0, Deflate = 1 };

struct XformMeta {
  std::uint32_t file = 0;  // entry whose stored content is the transformed stream
  XformKind kind = XformKind::Jpeg;
  std::uint64_t size = 0;  // length of the original file
  Digest digest{};         // BLAKE3 of the original file
  bool operator==(const XformMeta&) const = default;
};

struct PackRef {
  std::uint32_t pack = 0;       // compressed against `reference`
  std::uint32_t reference = 0;  // an earlier pack
  bool operator==(const PackRef&) const = default;
};

struct FilterEntry {
  std::uint32_t chunk = 0;     // chunk whose stored bytes are BCJ-filtered
  std::uint32_t position = 0;  // the filter's start position
  bool operator==(const FilterEntry&) const = default;
};

struct DiskIndex {
  std::vector<PackEntry> packs;
  std::vector<std::uint32_t> pack_chunk_counts;
  std::vector<std::uint32_t> chunk_sizes;  // stored length by chunk number
  std::vector<DeltaEntry> deltas;          // ascending chunk number
  std::vector<Entry> entries;
  std::vector<XformMeta> xforms;
  std::vector<PackRef> pack_refs;
  // The filter list as stored: each element holds the differences from the previous
  // element's chunk and position (see `delta_code_filters`).
  std::vector<FilterEntry> filters;
  ByteVector neighbours;  // one mask per delta, or empty
  bool operator==(const DiskIndex&) const = default;
};

// Encodes `index` in the archive's byte encoding.
[[nodiscard]] ByteVector encode_index(const DiskIndex& index);

// The memory that decoding an index, and the tables a reader derives from it, may
// take. A few kilobytes of compressed index can announce millions of elements; what
// they would cost is taken from the budget before anything is allocated for them.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : left_(bytes) {}
  // Takes `bytes` from what is left. When fewer are left, takes nothing, marks the
  // budget as exceeded and returns false.
  [[nodiscard]] bool take(std::uint64_t bytes) {
    if (bytes > left_) {
      exceeded_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  [[nodiscard]] bool exceeded() const { return exceeded_; }

 private:
  std::uint64_t left_;
  bool exceeded_ = false;
};

// Decodes an encoded `DiskIndex`; bytes after the record are ignored. Counts are
// untrusted: a sequence is reserved once, for no more elements than the rest of the
// input can hold, and that memory is taken from `budget` first. Fails with "io
// error: unexpected end of file", "invalid u8 while decoding bool, expected 0 or 1,
// found {}", "invalid value: integer `{}`, expected variant index 0 <= i < {}", or
// "out of memory budget" (and `budget.exceeded()` turns true).
[[nodiscard]] Result<DiskIndex> decode_index(Bytes encoded, MemoryBudget& budget);

// The stored form of a filter list: each element minus the previous one (the
// first minus zero), in wrapping 32-bit arithmetic.
[[nodiscard]] std::vector<FilterEntry> delta_code_filters(const std::vector<FilterEntry>& filters);

// The map digest of a file: BLAKE3 over, for each segment in order, `Zero`: 0 and
// the length as u64; `Span`: for each chunk, 1 and the chunk's digest; `Tail`: 2,
// the digest of the whole chunk and the length as u32. `chunk_digest(n)` gives the
// BLAKE3 digest of chunk n's plain content.
template <class ChunkDigest>
[[nodiscard]] Digest map_digest(const FileMap& map, const ChunkDigest& chunk_digest) {
  // Records are gathered into blocks before hashing: BLAKE3 hashes a long input
  // several kibibytes at a time in parallel lanes, but a 33-byte record one
  // compression at a time.
  constexpr std::size_t BLOCK = 16384;
  constexpr std::size_t RECORD_MAX = 1 + 32 + 8;
  Hasher hasher;
  std::array<std::uint8_t, BLOCK + RECORD_MAX> block;
  std::size_t used = 0;
  const auto record = [&](std::uint8_t tag) {
    if (used > BLOCK) {
      hasher.update({block.data(), used});
      used = 0;
    }
    block[used] = tag;
    return block.data() + used + 1;
  };
  for (const Segment& segment : map) {
    if (const auto* zero = std::get_if<Zero>(&segment)) {
      store_le<std::uint64_t>(record(0), zero->len);
      used += 9;
    } else if (const auto* span = std::get_if<Span>(&segment)) {
      for (std::uint64_t i = 0; i < span->count; ++i) {
        const Digest& digest = chunk_digest(static_cast<std::uint32_t>(span->first + i));
        std::copy(digest.begin(), digest.end(), record(1));
        used += 33;
      }
    } else {
      const auto& tail = std::get<Tail>(segment);
      std::uint8_t* fields = record(2);
      const Digest& digest = chunk_digest(tail.chunk);
      std::copy(digest.begin(), digest.end(), fields);
      store_le<std::uint32_t>(fields + 32, tail.len);
      used += 37;
    }
  }
  hasher.update({block.data(), used});
  return hasher.finalize();
}

}  // namespace kelp::archive
