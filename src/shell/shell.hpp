// The file-manager context-menu helper (`kelp shell OP PATHS...`): creates,
// extracts, tests and lists archives for the items a user selected, and adds a
// folder to or removes it from the machine-wide PATH. Each menu action runs it in a
// terminal window of its own, so it reports to the user itself and keeps the window
// open long enough to be read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::shell {

enum class ShellOp { Add, ExtractHere, ExtractTo, Test, List, PathAdd, PathRemove };

// The exit status of path-add and path-remove when the PATH already was as asked.
inline constexpr int UNCHANGED_STATUS = 10;

// Where the machine-wide PATH is set: the `PATH=` line of this file, read at login.
inline const std::filesystem::path SYSTEM_ENVIRONMENT_FILE = "/etc/environment";

// Carries out `op` for the selected `paths`, printing progress to standard output
// and errors to standard error, and returns the process exit status: 0 on success,
// 1 on failure, UNCHANGED_STATUS for a PATH operation that had nothing to change.
// The PATH operations edit `environment_file`.
[[nodiscard]] int run_shell(ShellOp op, const std::vector<std::filesystem::path>& paths,
                            const std::filesystem::path& environment_file = SYSTEM_ENVIRONMENT_FILE);

// Whether the window should wait before it closes: standard input is a terminal,
// unless KELP_SHELL_NOPAUSE is set to something other than "" and "0".
[[nodiscard]] bool should_pause();

// `text` without trailing dots and blanks; "archive" when nothing remains.
[[nodiscard]] std::string trim_name(std::string_view text);

}  // namespace kelp::shell
