/*
 * Runs the chosen operation to its end, then turns its Result into an exit status and decides how
 * long the window stays open. Add and the extractions close after a short delay, test and list
 * wait for a key, and a failure of any of these is reported and also waits for a key. The PATH
 * operations never hold the window and have a third status for "nothing to change".
 */
#include "shell/shell.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "shell/console.hpp"
#include "shell/operations.hpp"

namespace kelp::shell {

namespace {

// The message in `wrote_files` spells out this delay as "2 s", so change both together.
constexpr auto CLOSING_DELAY = std::chrono::seconds(2);

int end_path_operation(const Result<bool>& changed) {
  if (!changed) {
    complain(render_report(changed.error()));
    return 1;
  }
  // False means the file already was as asked, so the caller gets 10 rather than 0.
  return *changed ? 0 : UNCHANGED_STATUS;
}

void wait_for_key_if_asked() {
  if (!should_pause()) return;
  say("\nPress any key to close . . . ");
  platform::wait_for_key();
}

int failed(const Error& error) {
  // A blank line sets the report apart from the progress above it.
  std::string report(1, '\n');
  report += render_report(error);
  complain(report);
  // After an interrupt its own status replaces 1, and the window closes without waiting for a key.
  if (const auto stopped = platform::interrupt_exit_status()) return *stopped;
  wait_for_key_if_asked();
  return 1;
}

// After work that left files behind, the window stays just long enough to be read.
int wrote_files() {
  if (should_pause()) {
    say("\ndone (this window closes in 2 s)\n");
    std::this_thread::sleep_for(CLOSING_DELAY);
  }
  return 0;
}

int showed_result(const Result<void>& done) {
  if (!done) return failed(done.error());
  wait_for_key_if_asked();
  return 0;
}

int run_add(const std::vector<std::filesystem::path>& paths) {
  const auto added = catching([&] { return add(paths); });
  if (!added) return failed(added.error());
  // A helper whose item went into another's archive made no file itself, so it ends at once with
  // 0, without message or delay.
  return *added == AddEnding::JoinedAnother ? 0 : wrote_files();
}

int run_extract_operation(const Result<void>& extracted) {
  if (!extracted) return failed(extracted.error());
  return wrote_files();
}

}  // namespace

bool should_pause() {
  const char* no_pause = std::getenv("KELP_SHELL_NOPAUSE");
  // Any other value turns the pause off, even "no" or "false".
  if (no_pause != nullptr && std::string_view(no_pause) != "" && std::string_view(no_pause) != "0") return false;
  return platform::input_is_terminal();
}

int run_shell(ShellOp op, const std::vector<std::filesystem::path>& paths,
              const std::filesystem::path& environment_file) {
  switch (op) {
    case ShellOp::Add:
      return run_add(paths);
    case ShellOp::ExtractHere:
      return run_extract_operation(catching([&] { return extract_here(paths); }));
    case ShellOp::ExtractTo:
      return run_extract_operation(catching([&] { return extract_to(paths); }));
    case ShellOp::Test:
      return showed_result(catching([&] { return test(paths); }));
    case ShellOp::List:
      return showed_result(catching([&] { return list(paths); }));
    case ShellOp::PathAdd:
      return end_path_operation(catching([&] { return edit_system_path(PathEdit::Add, paths, environment_file); }));
    case ShellOp::PathRemove:
      return end_path_operation(
          catching([&] { return edit_system_path(PathEdit::Remove, paths, environment_file); }));
  }
  // Reached only when `op` holds a value outside the enumerators, since every case above returns.
  return 1;
}

}  // namespace kelp::shell
