// Stopping a long command cleanly when the user or the system asks (SIGINT from
// Ctrl-C, SIGTERM, SIGHUP when the terminal goes away).
//
// While an `InterruptScope` lives, those signals only note that they came. The
// command looks at the note (`check_interrupt`) between its steps, unwinds through
// its ordinary error path (stopping its threads, removing what it must not leave
// behind), and the driver ends the process with 128 + the signal's number (130,
// 143, 129), as a shell reports a process the signal ended. A second signal of the
// same kind is not caught: it ends the process at once, as if kelp had never
// asked, for a user who does not want to wait for the clean stop.
//
// The note stays for the rest of the process: once asked to stop, every later
// check fails, so a caller that runs several commands in a row stops too.
#pragma once

#include <csignal>
#include <optional>

#include "support/error.hpp"

namespace kelp::platform {

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime, except those the process
// ignores (under nohup, say), then restores what was there before. Scopes may
// nest; only the outermost one installs the handlers.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool installed_ = false;
  struct sigaction saved_[3]{};
};

// The first of the three signals that came while a scope was active, or 0.
[[nodiscard]] int interrupt_signal();

// Fails with "interrupted by SIGINT" (or SIGTERM, SIGHUP) once such a signal has
// come; succeeds otherwise. One atomic load: cheap enough for any loop.
[[nodiscard]] Result<void> check_interrupt();

// 128 + the number of the signal that came, or nothing when none did.
[[nodiscard]] std::optional<int> interrupt_exit_status();

}  // namespace kelp::platform
