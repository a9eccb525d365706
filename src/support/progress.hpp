// What a long command shows a person while it runs, and every line it writes to
// standard error around that.
//
// On a terminal, a command run (`c`, `x`, `t`) keeps one live status line at the
// bottom of the screen: percent, bytes done and total, rate, time left and the
// file being worked on. Workers only bump counters (`advance`, relaxed atomics)
// and name what they work on (`working_on`, `now_on`); one drawing thread turns
// them into the line at most ten times a second. Every other line for standard
// error goes through `warn`, `note` or `summary`, which erase the live line
// before writing, so a message never lands in the middle of it; the next redraw
// puts the line back below the message. Without a terminal nothing is drawn and
// the messages are written unchanged, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelp::progress {

// When the live line is shown: on a terminal only, always (--progress), or never.
enum class Display { Auto, Always, Never };

struct Settings {
  Display display = Display::Auto;
  bool quiet = false;  // --quiet: no live line, no notes, no summaries
};

// How this process reports; the driver sets it once, before a command runs.
// Until then the defaults hold (the live line on a terminal, nothing quiet).
void configure(const Settings& settings);

// Whole lines for standard error (`text` ends with a line end). A warning (or a
// trace asked for) is always written; a note (a run's progress lines, such as the
// one after a large file) and a summary (a command's closing figures) are dropped
// with --quiet. Write failures are ignored: reporting never fails a command.
void warn(std::string_view text);
void note(std::string_view text);
void summary(std::string_view text);

// The live line of one command run, shown from construction (when the settings
// and standard error allow) to destruction, which erases it. One at a time: a
// second `Run` while one is alive shows nothing of its own. The total is the
// number of bytes the run will count; until it is known only bytes and rate are
// shown.
class Run {
 public:
  explicit Run(std::optional<std::uint64_t> total = std::nullopt);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The total, once the run knows it (for `c`, after the walk).
  void set_total(std::uint64_t total);
  // Ends the live line before the destructor would, for a summary to follow.
  void finish();

 private:
  bool owner_ = false;
};

// Counts `bytes` as done. Any thread; a relaxed atomic add, also when no line is
// shown.
void advance(std::uint64_t bytes) noexcept;

// For one producer working through an item: counts `bytes` of the current item
// as done so far (`advance_within`), then the item as done at its full `bytes`
// (`complete`), whatever part of it was counted before.
void advance_within(std::uint64_t bytes) noexcept;
void complete(std::uint64_t bytes) noexcept;

// Names what is being worked on (a path), for the line's last column.
//
// `working_on` is for workers side by side (`x`, `t`): it offers the name, which
// is taken only when the line has been drawn since the last one was taken, so
// nearly every call costs one relaxed load and workers never meet on a lock.
// `now_on` is for a run's one producer (`c`'s main thread): the name stands
// until the next one, however long the item takes; a short lock and a copy
// while the line is shown. Either is cheap once per file or piece, not per chunk.
void working_on(std::string_view name);
void now_on(std::string_view name);

// What one drawing of the live line shows.
struct Snapshot {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  double seconds = 0;  // since the run started
  std::string name;    // what is worked on, or empty
};

// The text of the live line for `snapshot`, at most `width` - 1 columns wide (the
// last column is left free so that the terminal never wraps): "  42%  1.20 GiB /
// 2.86 GiB  37.5 MiB/s  ETA 0:45  docs/a.txt", or "1.20 GiB  37.5 MiB/s
// docs/a.txt" while the total is unknown. A name that does not fit loses its
// start ("…" in its place); control characters in it show as "?".
[[nodiscard]] std::string status_line(const Snapshot& snapshot, std::size_t width);

}  // namespace kelp::progress
