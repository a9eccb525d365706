// The pack machinery of a create run: sealed packs are compressed on compression
// threads of their own (as many as the shared pool has), and the packer thread
// writes them to the archive strictly in pack order,
// one write per pack; at the end the index and footer follow and the file is made
// durable.
//
// At most 4 × threads + 4 packs are outstanding (submitted and not yet written);
// the producer waits beyond that, which bounds the memory of the pipeline.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/index.hpp"
#include "create/settings.hpp"
#include "support/error.hpp"
#include "support/file.hpp"

namespace kelp {

struct FinishedArchive {
  std::uint64_t archive_len = 0;  // index offset + index length + footer
  std::uint64_t index_len = 0;    // compressed index length
};

class Packer {
 public:
  // Starts the packer thread on the archive file `archive`, which it writes from
  // offset 0 (magic first). `reader` is a second read-only handle on the same file,
  // for jobs that read earlier packs back.
  [[nodiscard]] static Result<std::unique_ptr<Packer>> start(UniqueFd archive, UniqueFd reader,
                                                             const CreateSettings& settings);
  // Stops the pipeline if `finish` did not complete: waiting jobs are dropped,
  // running ones are waited for, and the thread is joined.
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Hands sealed pack number `pack` (numbers are consecutive from 0) to compression,
  // waiting while too many packs are outstanding. Fails with the packer's error, or
  // "packer stopped" when it ended without one.
  [[nodiscard]] Result<void> submit(std::uint32_t pack, std::shared_ptr<const ByteVector> content);

  // A pack buffer the packer is done with (cleared, its capacity kept), or an empty
  // one when none has come back yet.
  [[nodiscard]] ByteVector spare_buffer();

  // Waits for every pack to be written, joins the packer thread, completes `index`
  // with the pack table, writes the index and the footer, and forces the file to
  // stable storage. Fails with the first error of the pipeline, a write or a sync.
  [[nodiscard]] Result<FinishedArchive> finish(DiskIndex index);

 private:
  struct State;
  explicit Packer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelp
