// The part of a create run that `c` and `a` share: from a started packer to the
// summary, every input stored in walk order, then the index written and checked.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "create/continuation.hpp"
#include "create/create.hpp"
#include "create/packer.hpp"
#include "create/settings.hpp"
#include "create/walk.hpp"
#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/progress.hpp"

namespace kelp::create {

// Whether regular files are cut into fixed blocks for `chunking` and the walked
// `list`.
[[nodiscard]] bool uses_fixed_blocks(const std::vector<WalkEntry>& list, Chunking chunking);

struct PipelineRun {
  const CreateOptions& options;
  const Walked& walked;
  const CreateSettings& settings;
  Packer& packer;
  platform::FileIdentity archive;  // the archive's file, kept out of its own inputs
  Continuation* continuation;      // the archive continued, or null
  // The check of the finished archive before the summary (its read-back).
  std::function<Result<void>(const FinishedArchive&)> check;
  std::chrono::steady_clock::time_point start;
  progress::Run& live;
};

// Walks the inputs of `options` and gives `live` the total of their regular files.
// Fails with the walk's error, or the interruption when a signal stopped it.
[[nodiscard]] Result<Walked> walk_create_inputs(const CreateOptions& options, progress::Run& live);

// Stores every walked input through `packer` (transform jobs planned and run as
// `c` runs them, an unchanged input of `continuation` taken over unread), writes
// the index, runs the check and prints the summary. Fails with the first error of
// an input, the packer or the check.
[[nodiscard]] Result<CreateReport> run_pipeline(const PipelineRun& run);

}  // namespace kelp::create
