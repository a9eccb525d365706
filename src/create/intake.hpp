// The intake of a create run's regular files: each input opened once, its content
// read or mapped and checked against the stamp it had when opened, its mapping kept
// as a delta source while there is room, and the files already stored that another
// name of them (a hard link) reaches again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "archive/index.hpp"
#include "create/chunk_sources.hpp"
#include "create/chunk_store.hpp"
#include "create/index_builder.hpp"
#include "create/settings.hpp"
#include "create/walk.hpp"
#include "platform/platform.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/file.hpp"

namespace kelp::create {

// An opened input file and its content.
struct Input {
  UniqueFd fd;
  platform::FileIdentity identity;
  FileStamp stamp;
  MappedFile mapping;           // the whole file, when it is large or kept as a delta source
  Bytes content;                // the mapping's bytes, or the run's read buffer
  bool in_read_buffer = false;  // `content` is the read buffer
};

// Files up to this size are read into one reused buffer rather than worked on
// through a mapping: the first touch of every mapped page costs more than copying
// it, and unmapping a file makes the kernel flush the address caches of the other
// processors. A file kept as a delta source is mapped as well (see `store_plain`).
constexpr std::uint64_t READ_MAX = std::uint64_t{8} << 20;

// A file written to while it was read would be stored as neither its old nor its
// new content; its size, modification and change times tell. Fails with "file
// changed while reading".
[[nodiscard]] Result<void> check_unchanged(int fd, const FileStamp& stamp, const MappedFile& mapping);

class Intake {
 public:
  // `index` holds the run's entries so far, where stored twins are found.
  Intake(const CreateSettings& settings, ChunkStore& store, const IndexBuilder& index, platform::FileIdentity archive,
         bool skip_unreadable)
      : skip_unreadable_(skip_unreadable), settings_(settings), store_(store), archive_(archive), index_(index) {}

  // The input opened, or nothing when it is the archive itself or, with
  // `skip_unreadable`, cannot be opened.
  [[nodiscard]] Result<std::optional<Input>> open_input(const WalkEntry& walked);

  // Maps or reads the content of `input`.
  [[nodiscard]] Result<void> read_content(Input& input);

  // The registration number of the input's mapping, kept as a delta source when the
  // run keeps this file. A file whose content was read, or not read at all, is
  // mapped only for this: its pages are touched only when its chunks become bases,
  // which check them against their ids.
  [[nodiscard]] Result<std::optional<std::uint32_t>> keep_as_source(Input& input);

  // The file stored plain earlier as another name for this one (a hard link), when
  // it still has the stamp it had then and is cut the same way: this file's map is
  // that file's map.
  [[nodiscard]] const archive::File* stored_twin(const WalkEntry& walked, const Input& input) const;

  // Notes that `input`, from `walked`, is stored plain as entry `entry`, for its
  // other names.
  void stored_plain(const WalkEntry& walked, const Input& input, std::size_t entry);

  // Files that could not be opened, left out.
  [[nodiscard]] std::uint64_t skipped() const { return skipped_; }

 private:
  // With deltas on, the first files' mappings stay open for the rest of the run, so
  // that later chunks can be coded against their content.
  [[nodiscard]] bool keeps_source(std::uint64_t size) {
    return settings_.delta_on && size > 0 && store_.sources().can_keep();
  }

  struct IdentityHash {
    std::size_t operator()(const platform::FileIdentity& id) const {
      return std::hash<std::uint64_t>{}(id.inode * 0x9e3779b97f4a7c15 ^ id.device);
    }
  };

  bool skip_unreadable_;
  std::uint64_t skipped_ = 0;
  const CreateSettings& settings_;
  ChunkStore& store_;
  platform::FileIdentity archive_;
  const IndexBuilder& index_;
  // Files stored plain, by identity, for their other names.
  struct StoredFile {
    FileStamp stamp;
    std::size_t entry = 0;  // in `index_`
    bool disk_image = false;  // by name: cut in fixed blocks, as code
  };
  std::unordered_map<platform::FileIdentity, StoredFile, IdentityHash> stored_files_;
  ByteVector read_buffer_;  // the content of the last input of up to READ_MAX bytes
};

}  // namespace kelp::create
