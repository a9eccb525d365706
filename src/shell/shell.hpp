// The file-manager context-menu helper (`kelp shell OP PATHS...`).
#pragma once

#include <filesystem>
#include <vector>

namespace kelp {

enum class ShellOp { Add, ExtractHere, ExtractTo, Test, List, PathAdd, PathRemove };

// Carries out `op` for the selected `paths` and returns the process exit status.
// It reports its own outcome, since no driver stands between it and the user.
[[nodiscard]] int run_shell(ShellOp op, const std::vector<std::filesystem::path>& paths);

}  // namespace kelp
