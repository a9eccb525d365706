// What `t` has verified so far across the versions of an archive: the paths found
// safe to restore under, and the files whose map was walked and hashed against the
// chunk digests. An unchanged file has the same map in every version, so its map
// is walked and hashed once; each version that repeats it only needs the map's
// chunks to lie within that version's own chunk table.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "archive/index.hpp"

namespace kelp::extract {

// One past the highest chunk number `map` names (0 for a map of zeros only).
[[nodiscard]] std::uint64_t chunks_end(const archive::FileMap& map);

// Pairs the entries of an earlier version with those at the same paths in the
// version after it, which `t` verified just before. Versions that changed a few
// files list nearly the same entries in the same order, so the twin of an entry is
// looked for only at and a few places after the one that follows the last twin
// found: an entry equal to its twin then costs one comparison instead of lookups.
class TwinEntries {
 public:
  // Entries after a twin's place that are searched for the next one.
  static constexpr std::size_t LOOKAHEAD = 8;

  explicit TwinEntries(std::span<const archive::Entry> later) : later_(later) {}

  // The entry of the later version at `path` near the expected place, or null.
  [[nodiscard]] const archive::Entry* find(std::string_view path);

 private:
  std::span<const archive::Entry> later_;
  std::size_t next_ = 0;  // where the next twin is expected
};

class VerifiedFiles {
 public:
  // Where the entries added next live: in an index that stays open as long as this
  // record (the latest version's), or in one closed after its check, whose paths and
  // files are copied.
  enum class Source : std::uint8_t { kept_open, closed_after };

  [[nodiscard]] bool has_path(std::string_view path) const { return paths_.contains(path); }
  void add_path(std::string_view path, Source source);

  // Whether a file equal to `file` (size, map and digest) was verified, with a map
  // whose chunks all lie below `chunk_count`.
  [[nodiscard]] bool has_file(const archive::File& file, std::uint64_t chunk_count) const;
  void add_file(const archive::File& file, Source source);

 private:
  struct FileHash {
    std::size_t operator()(const archive::File* file) const;
  };
  struct FileEqual {
    bool operator()(const archive::File* a, const archive::File* b) const { return *a == *b; }
  };

  std::unordered_set<std::string_view> paths_;
  std::unordered_map<const archive::File*, std::uint64_t, FileHash, FileEqual> files_;  // to `chunks_end`
  std::deque<std::string> copied_paths_;
  std::deque<archive::File> copied_files_;
};

}  // namespace kelp::extract
