// The pack machinery of a create run: sealed packs are compressed on compression
// threads of their own (as many as the shared pool has), and the packer thread
// writes them to the archive strictly in pack order, past the page cache where
// the file system allows (see support/append_writer.hpp),
// one write per pack; at the end the index and footer follow and the file is made
// durable.
//
// At most 4 × threads + 4 packs are outstanding (submitted and not yet written);
// the producer waits beyond that, which bounds the memory of the pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "create/index_builder.hpp"
#include "create/settings.hpp"
#include "packs/pack_job.hpp"
#include "packs/reference_packs.hpp"
#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/file.hpp"

namespace kelp::create {

// How packs fared with their references.
struct ReferenceCounters {
  std::uint64_t tried = 0;         // packs whose job had a reference
  std::uint64_t used = 0;          // packs stored against their reference
  std::uint64_t plain_bytes = 0;   // content of those packs
  std::uint64_t stored_bytes = 0;  // and their stored frames
  std::uint64_t rereads = 0;       // references read back from the archive
};

struct FinishedArchive {
  std::uint64_t archive_len = 0;  // index offset + index length + footer
  std::uint64_t index_len = 0;    // compressed index length
  ReferenceCounters references;
  ByteVector tail;  // a stream's index and footer as written, for its read-back check
};

// An archive that a run continues (adds a version to): its packs stay where they
// are, and new packs follow them from the first pack number after them.
struct EarlierPacks {
  std::vector<archive::PackEntry> packs;  // the pack table so far; new packs start at its end
  std::vector<archive::PackRef> refs;

  // The file offset after the last earlier pack, where new packs start.
  [[nodiscard]] std::uint64_t end() const { return packs.back().offset + packs.back().stored_len; }
};

// Where the packer writes: the archive's name, for messages, whether it is a
// stream (a pipe), written front to back with no seek, and the archive it
// continues, if any. A continued archive gets its index bytes and, only once they
// are on stable storage, its footer: until then the earlier version stays the
// last complete one in the file (docs/versions.md).
struct ArchiveTarget {
  std::string name;
  bool stream = false;
  std::optional<EarlierPacks> earlier;
};

class Packer {
 public:
  // Starts the packer thread on the archive file `archive`, which it writes from
  // offset 0 (magic first), or after the earlier packs of the target. `reader` is a second read-only handle on the same file,
  // for jobs that read earlier packs back. A stream's index and footer are kept in
  // `FinishedArchive`. Write errors name the target: "writing {}".
  [[nodiscard]] static Result<std::unique_ptr<Packer>> start(UniqueFd archive, UniqueFd reader,
                                                             const CreateSettings& settings,
                                                             ArchiveTarget target = {});
  // Stops the pipeline if `finish` did not complete: waiting jobs are dropped,
  // running ones are waited for, and the thread is joined.
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Hands a sealed pack's job (pack numbers are consecutive from 0) to compression,
  // waiting while too many packs are outstanding. Fails with the packer's error, or
  // "packer stopped" when it ended without one.
  [[nodiscard]] Result<void> submit(packs::PackJob job);

  // The error that stopped the packer thread (a failed write of the archive), or
  // nothing while it runs.
  [[nodiscard]] std::optional<Error> failure() const;

  // What has been written so far, for choosing references: the count of packs
  // written, the reference contents read back since the last call, and a lookup of
  // written packs' table entries.
  [[nodiscard]] packs::WrittenPacks written_packs();

  // A pack buffer the packer is done with (cleared, its capacity kept), or an empty
  // one when none has come back yet.
  [[nodiscard]] ByteVector spare_buffer();

  // Waits for every pack to be written, joins the packer thread, completes `index`
  // with the pack table and the packs' references, writes the index frame, the
  // frames of `extension` after it (inside the index bytes), and the footer, and
  // forces the file to stable storage. Fails with the first error of the
  // pipeline, a write or a sync.
  [[nodiscard]] Result<FinishedArchive> finish(IndexBuilder index, Bytes extension = {});

 private:
  struct State;
  explicit Packer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens the archive at `path` as `x`, `t` and `l` open it and checks that it is
// the file `written`: a run whose archive does not open has failed, however far
// it got. Fails with "archive failed its read-back check", caused by the errors of
// `open_archive` or by "archive replaced while it was written".
[[nodiscard]] Result<void> read_back(const std::filesystem::path& path, platform::FileIdentity written);

// The same check for an archive written as a stream, which cannot be read again:
// the magic and the `tail` it wrote are laid out at their offsets in a file in
// memory whose packs are holes, and that file is opened as `x`, `t` and `l` open
// an archive. Opening reads no pack, so it checks all that it checks of a file.
// Fails with "archive failed its read-back check" caused by the errors of
// `open_archive`.
[[nodiscard]] Result<void> read_back_stream(const FinishedArchive& finished);

}  // namespace kelp::create
