// What a create run that adds a version to an existing archive brings to the
// pipeline of `c`: the chunks stored so far, the earlier version's files for the
// inputs that have not changed since, and the records that describe the version.
// The run fills in which file each of its regular-file entries was stored from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "archive/index.hpp"
#include "archive/metadata.hpp"
#include "archive/versions.hpp"
#include "create/chunk_store.hpp"
#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/file.hpp"

namespace kelp::create {

// The identity record of a file found as `identity` with `stamp` (entry number 0).
[[nodiscard]] inline archive::FileIdentityRecord identity_record(const platform::FileIdentity& identity,
                                                                 const FileStamp& stamp) {
  return {.entry = 0,
          .device = identity.device,
          .inode = identity.inode,
          .size = stamp.size,
          .mtime_ns = stamp.mtime_ns,
          .ctime_ns = stamp.ctime_ns};
}

// An unchanged input's entry as the earlier version stored it.
struct ReusedFile {
  archive::File file;
  std::optional<archive::XformMeta> xform;  // its transform record (entry number to be set)
  archive::FileIdentityRecord identity;     // as it was found now (entry number to be set)
  std::uint64_t original_size = 0;  // the size before a transform
};

struct Continuation {
  ChunkStore::EarlierChunks earlier;
  // By walk index: the earlier version's file for an input that is unchanged.
  std::vector<std::optional<ReusedFile>> unchanged;
  // Filled by the run: the identity each regular-file entry was stored from.
  std::vector<archive::FileIdentityRecord> identities;
  // The records of the metadata extension for the finished run's index (its
  // entries and chunk side; the pack table comes later) and store.
  std::function<Result<std::vector<archive::ExtensionRecord>>(const archive::DiskIndex&, const ChunkStore&,
                                                              const std::vector<archive::FileIdentityRecord>&)>
      records;
};

}  // namespace kelp::create
