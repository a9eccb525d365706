// The summary a create run prints at its end: the transform, delta and
// reference-pack lines when they apply, the totals, and the same figures as JSON
// for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "create/packer.hpp"
#include "create/settings.hpp"
#include "create/xform_files.hpp"

namespace kelp::create {

// The summary's figures as one JSON object, for scripts.
[[nodiscard]] std::string summary_json(const CreateSettings& settings, const CreateStats& s,
                                       const std::optional<TransformCounts>& transforms,
                                       const FinishedArchive& archive, double seconds);

// Prints the summary lines to standard error; `transforms` when the run had
// transform jobs, `skipped` the paths left out as unreadable.
void print_summary(const CreateSettings& settings, const CreateStats& s,
                   const std::optional<TransformCounts>& transforms, const FinishedArchive& archive, double seconds,
                   std::uint64_t skipped);

}  // namespace kelp::create
