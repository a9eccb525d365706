// The helper's operations, each returning its outcome for `run_shell` to report.
#pragma once

#include <filesystem>
#include <vector>

#include "support/error.hpp"

namespace kelp::shell {

// How a successful add ends: normally, or at once when another helper collected
// this item into its archive.
enum class AddEnding { Created, JoinedAnother };

// Creates one archive of the selected items (coordinating the helpers of one
// multi-selection when a single item is given) beside the first of them.
[[nodiscard]] Result<AddEnding> add(const std::vector<std::filesystem::path>& paths);

// Extracts each archive into the folder it lies in, refusing when any of its
// top-level names exists there.
[[nodiscard]] Result<void> extract_here(const std::vector<std::filesystem::path>& paths);

// Extracts each archive into a new folder beside it, named after it.
[[nodiscard]] Result<void> extract_to(const std::vector<std::filesystem::path>& paths);

// Tests each archive.
[[nodiscard]] Result<void> test(const std::vector<std::filesystem::path>& paths);

// Lists each archive.
[[nodiscard]] Result<void> list(const std::vector<std::filesystem::path>& paths);

enum class PathEdit { Add, Remove };

// Adds the one folder of `paths` to the `PATH=` line of `environment_file`, or
// removes it; true when the file had to change.
[[nodiscard]] Result<bool> edit_system_path(PathEdit edit, const std::vector<std::filesystem::path>& paths,
                                            const std::filesystem::path& environment_file);

}  // namespace kelp::shell
