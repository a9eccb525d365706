// The `c` command: walks the inputs, cuts files into chunks, stores each distinct
// chunk once in zstd-compressed packs, and writes the archive with its index.
#pragma once

#include <cstdint>

#include "create/options.hpp"
#include "support/error.hpp"

namespace kelp::create {

// What a create run that wrote its archive reports.
struct CreateReport {
  std::uint64_t skipped = 0;  // paths left out as unreadable (`skip_unreadable`)
};

// Runs one create command; prints progress and the summary to standard error.
// Callers that do not go through the command line's own range checks rely on
// these: it fails with "level must be 1..=22", "pack-mib must be 1..=1024",
// "cdc-avg-kib must be 2..=1024" or "delta-memory must be at least 1 MiB" before
// touching anything, with a walk error (among them two inputs stored under one
// name) before the archive exists, with "create archive {}" caused by the system
// error, and with "reading {}" plus the cause for input errors. A failed run
// removes its partial archive; one stopped by SIGINT, SIGTERM or SIGHUP fails with
// "interrupted by {signal}: removed the partial archive {}".
[[nodiscard]] Result<CreateReport> run_create(const CreateOptions& options);

}  // namespace kelp::create
