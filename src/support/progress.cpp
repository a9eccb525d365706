/*
 * Draws a live status line on standard error while workers report progress through shared
 * counters. A `Run` that may show the line resets the counters and starts a drawing thread, which
 * takes a snapshot, formats it with `status_line` and sleeps until the next interval or the end of
 * the run. Workers add bytes with relaxed atomics and hand over a name under its own mutex.
 * Messages go through the same output lock as the drawing and wipe the line first. Ending the run
 * stops and joins the thread, then erases what it left.
 */
#include "support/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "support/file.hpp"
#include "support/text.hpp"

namespace kelp::progress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr std::size_t DEFAULT_WIDTH = 80;
// Stands for "no total given" inside the atomic, which cannot hold an optional.
constexpr std::uint64_t UNKNOWN = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view ERASE = "\r\x1b[K";

// The process's one reporting state. The counters live apart from the rest so
// that workers bumping them share their cache line with nothing else.
struct Counters {
  alignas(64) std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> within{0};
  std::atomic<std::uint64_t> total{UNKNOWN};
  alignas(64) std::atomic<bool> live{false};  // a drawing thread shows names
  // Set by each drawing, cleared by the worker whose name is taken then.
  std::atomic<bool> name_wanted{false};
};

struct State {
  Settings settings;
  Counters counters;

  std::mutex name_mutex;
  std::string name;

  // Held while anything is written to standard error, so that drawing and
  // messages never interleave.
  std::mutex output_mutex;
  // Read and written under `output_mutex`, like the screen it describes.
  bool drawn = false;  // the live line is on the screen

  std::mutex run_mutex;
  std::condition_variable wake;
  bool running = false;  // a `Run` owns the live line
  std::thread drawer;
};

State& state() {
  static State instance;
  return instance;
}

// Callers hold `output_mutex`. A failed write is ignored, since there is nowhere left to report
// it.
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, as_bytes(text)); }

// Writes `text` as given, without adding a newline. Text that leaves the cursor on its line would
// be erased by the next drawing.
void write_message(std::string_view text) {
  State& s = state();
  const std::lock_guard lock(s.output_mutex);
  if (s.drawn) {
    write_stderr(ERASE);
    s.drawn = false;
  }
  write_stderr(text);
}

// Quiet wins even over `Display::Always`. The terminal is examined only when the display setting
// leaves the choice open.
bool shows_live_line(const Settings& settings) {
  if (settings.quiet || settings.display == Display::Never) return false;
  if (settings.display == Display::Always) return true;
  const char* term = std::getenv("TERM");
  return ::isatty(STDERR_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

// Asked again for each drawing, so a resized window is followed.
std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return DEFAULT_WIDTH;
}

Snapshot take_snapshot(Clock::time_point started) {
  State& s = state();
  Snapshot snapshot;
  snapshot.done = s.counters.done.load(std::memory_order_relaxed) + s.counters.within.load(std::memory_order_relaxed);
  const std::uint64_t total = s.counters.total.load(std::memory_order_relaxed);
  if (total != UNKNOWN) snapshot.total = total;
  snapshot.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  {
    const std::lock_guard lock(s.name_mutex);
    snapshot.name = s.name;
  }
  // Set after the name was copied, so the name a worker now hands over appears in the next
  // drawing.
  s.counters.name_wanted.store(true, std::memory_order_relaxed);
  return snapshot;
}

void draw(const Snapshot& snapshot) {
  State& s = state();
  // Formatted before taking the lock, so messages wait only for the write itself.
  const std::string line = std::string(ERASE) + status_line(snapshot, terminal_width());
  const std::lock_guard lock(s.output_mutex);
  write_stderr(line);
  s.drawn = true;
}

// Draws at once, so that even a short run shows what it is doing, then every
// REDRAW_INTERVAL until the run ends.
void draw_until_stopped(Clock::time_point started) {
  State& s = state();
  std::unique_lock lock(s.run_mutex);
  do {
    // Drawing without `run_mutex` lets `finish` clear `running` meanwhile; the predicate is
    // checked before sleeping, so that change is not missed.
    lock.unlock();
    draw(take_snapshot(started));
    lock.lock();
  } while (!s.wake.wait_for(lock, REDRAW_INTERVAL, [&] { return !s.running; }));
}

// Display width of UTF-8 text, one column per code point.
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The last `room` columns of `text`, behind "…" when something was cut.
std::string tail_fitting(std::string_view text, std::size_t room) {
  if (columns(text) <= room) return std::string(text);
  if (room == 0) return {};
  // One column goes to the "…". With room 5, "abcdefgh" keeps 4 and becomes "…efgh".
  std::size_t keep = room - 1;
  std::size_t start = text.size();
  while (start > 0 && keep > 0) {
    --start;
    if ((text[start] & 0xC0) != 0x80) --keep;
  }
  while (start < text.size() && (text[start] & 0xC0) == 0x80) ++start;
  return "\u2026" + std::string(text.substr(start));
}

// The first `room` columns of `text`.
std::string head_fitting(std::string_view text, std::size_t room) {
  std::size_t end = 0;
  for (std::size_t used = 0; end < text.size(); ++end) {
    // Only the first byte of a character counts, so the cut never separates it from its
    // continuation bytes.
    if ((text[end] & 0xC0) != 0x80 && used++ == room) break;
  }
  return std::string(text.substr(0, end));
}

// Replaces control characters, because a newline or escape in a file name would break the
// single-line drawing.
std::string printable(std::string_view name) {
  std::string out = lossy_utf8(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<std::uint64_t>(std::max(seconds, 0.0) + 0.5);
  const std::uint64_t h = whole / 3600, m = whole / 60 % 60, sec = whole % 60;
  const auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return (h > 0 ? std::to_string(h) + ":" + two(m) : std::to_string(m)) + ":" + two(sec);
}

}  // namespace

// Takes no lock, so it must run before other threads read the settings.
void configure(const Settings& settings) { state().settings = settings; }

void warn(std::string_view text) { write_message(text); }

void note(std::string_view text) {
  if (!state().settings.quiet) write_message(text);
}

void summary(std::string_view text) {
  if (!state().settings.quiet) write_message(text);
}

Run::Run(std::optional<std::uint64_t> total) {
  State& s = state();
  if (!shows_live_line(s.settings)) return;
  const std::lock_guard lock(s.run_mutex);
  // A run started inside another leaves the line to the outer one: its `finish` and `set_total`
  // then do nothing, while its bytes still add to the shared counters.
  if (s.running) return;
  s.counters.done.store(0, std::memory_order_relaxed);
  s.counters.within.store(0, std::memory_order_relaxed);
  s.counters.total.store(total.value_or(UNKNOWN), std::memory_order_relaxed);
  {
    const std::lock_guard name_lock(s.name_mutex);
    s.name.clear();
  }
  s.counters.live.store(true, std::memory_order_relaxed);
  s.running = true;
  owner_ = true;
  // The new thread first waits for `run_mutex`, held here until the constructor returns.
  s.drawer = std::thread(draw_until_stopped, Clock::now());
}

Run::~Run() { finish(); }

// Can be called early and again by the destructor; `owner_` makes the second call do nothing.
void Run::finish() {
  if (!owner_) return;
  owner_ = false;
  State& s = state();
  {
    const std::lock_guard lock(s.run_mutex);
    s.running = false;
  }
  s.wake.notify_all();
  // Joined without holding `run_mutex`, which the thread needs to wake up and leave its loop.
  // After this no drawing can follow the erase below.
  s.drawer.join();
  s.counters.live.store(false, std::memory_order_relaxed);
  s.counters.name_wanted.store(false, std::memory_order_relaxed);
  const std::lock_guard lock(s.output_mutex);
  if (s.drawn) write_stderr(ERASE);
  s.drawn = false;
}

void Run::set_total(std::uint64_t total) {
  if (owner_) state().counters.total.store(total, std::memory_order_relaxed);
}

// Relaxed order is enough because the counts are only displayed; no other data is published
// through them.
void advance(std::uint64_t bytes) noexcept { state().counters.done.fetch_add(bytes, std::memory_order_relaxed); }

void advance_within(std::uint64_t bytes) noexcept {
  state().counters.within.fetch_add(bytes, std::memory_order_relaxed);
}

// Replaces the partial count by the full one: after 3 and 4 bytes within an item, completing it
// with 10 adds 10 in all, not 17.
void complete(std::uint64_t bytes) noexcept {
  Counters& c = state().counters;
  c.within.store(0, std::memory_order_relaxed);
  c.done.fetch_add(bytes, std::memory_order_relaxed);
}

void working_on(std::string_view name) {
  State& s = state();
  // The plain load keeps the common case cheap; the exchange then lets just one of several workers
  // take the request.
  if (!s.counters.name_wanted.load(std::memory_order_relaxed)) return;
  if (!s.counters.name_wanted.exchange(false, std::memory_order_relaxed)) return;
  const std::lock_guard lock(s.name_mutex);
  s.name.assign(name);
}

// Sets the name at once, without waiting for a drawing to ask, but skips the mutex when no line is
// live.
void now_on(std::string_view name) {
  State& s = state();
  if (!s.counters.live.load(std::memory_order_relaxed)) return;
  const std::lock_guard lock(s.name_mutex);
  s.name.assign(name);
}

std::string status_line(const Snapshot& snapshot, std::size_t width) {
  // Keeps the division below defined when no time has passed.
  const double seconds = std::max(snapshot.seconds, 1e-9);
  const double rate = static_cast<double>(snapshot.done) / seconds;
  std::string line;
  if (snapshot.total) {
    const std::uint64_t total = *snapshot.total;
    // Capped so that the percentage stays within 100 and `total - done` cannot wrap below zero.
    // With 50 of 200 bytes after 10 seconds, the line shows 25%, 5 bytes per second and an ETA of
    // 0:30.
    const std::uint64_t done = std::min(snapshot.done, total);
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    // Rounded down: 100 % only when everything is done.
    const std::string percent = std::to_string(static_cast<unsigned>(fraction * 100.0)) + "%";
    line = std::string(percent.size() < 4 ? 4 - percent.size() : 0, ' ') + percent + "  " + human_size(done) +
           " / " + human_size(total) + "  " + human_size(static_cast<std::uint64_t>(rate)) + "/s  ETA " +
           (rate > 0 ? duration_text(static_cast<double>(total - done) / rate) : std::string("--:--"));
  } else {
    line = human_size(snapshot.done) + "  " + human_size(static_cast<std::uint64_t>(rate)) + "/s";
  }
  // The last column stays free, since a line that wrapped could not be erased as one.
  const std::size_t room = width > 1 ? width - 1 : 0;
  if (columns(line) >= room) return head_fitting(line, room);
  if (!snapshot.name.empty()) {
    const std::size_t left = room - columns(line);
    // Two columns separate the name, so at least one must remain for it. At width 80, a 50-column
    // line leaves 29, hence 27 for the name.
    if (left > 2) line += "  " + tail_fitting(printable(snapshot.name), left - 2);
  }
  return line;
}

}  // namespace kelp::progress
