// The `a` command: adds a version to an existing archive in place. Inputs that
// have not changed since the latest version (same size, modification and change
// time, device and inode) keep their file maps unread; the others are stored as
// `c` stores them, deduplicated against every chunk the archive holds. The old
// index and footer become a raw pack, new packs follow, and the new index lists
// the new version, so the archive stays an ordinary archive of its latest
// version; earlier versions are read through the records of docs/versions.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "create/create.hpp"
#include "support/error.hpp"

namespace kelp::create {

struct AppendOptions {
  // The archive to add to (`archive`, which must exist) and how to store the
  // inputs; `to_standard_output` does not apply.
  CreateOptions create;
  std::optional<std::string> name;  // the version's name; default the local time, ISO 8601
};

// Runs one append. Before reading any input it fails with the option errors of
// `run_create`, "open {}" caused by the system error, "{} is read-only", "archive
// is locked by another kelp process", or the errors of opening the archive (a file
// that is not an archive or is damaged is left as it was). An archive that ends in
// an interrupted append is first cut back to its last complete version, with the
// note "{archive}: removed {N} bytes of an interrupted append". A failing append
// (an input error, ENOSPC, a signal) cuts the file back to its length before the
// append, so the archive is its earlier version again; one stopped by a signal
// fails with "interrupted by {signal}: the archive is left as it was".
[[nodiscard]] Result<CreateReport> run_append(const AppendOptions& options);

// The default name of a version made at `seconds` since 1970: the local time in
// ISO 8601, "2027-01-04T09:42:27".
[[nodiscard]] std::string default_version_name(std::int64_t seconds);

}  // namespace kelp::create
