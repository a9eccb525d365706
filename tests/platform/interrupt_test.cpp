// The signal note: each case runs in a child process of its own, as the note
// stays for the rest of a process.
#include "platform/interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace kelp::platform {
namespace {

// Exits with the status the driver would use, after checking what the note says.
[[noreturn]] void raise_in_scope(int signal, const char* message) {
  {
    const InterruptScope scope;
    const InterruptScope nested;
    if (!check_interrupt() || interrupt_signal() != 0) std::_Exit(1);
    std::raise(signal);
    const auto checked = check_interrupt();
    if (checked || checked.error().message() != message || interrupt_signal() != signal) std::_Exit(1);
  }
  // The note outlives the scopes.
  std::_Exit(interrupt_exit_status().value_or(1));
}

TEST(InterruptDeathTest, NotesTheSignalAndGivesItsStatus) {
  EXPECT_EXIT(raise_in_scope(SIGINT, "interrupted by SIGINT"), ::testing::ExitedWithCode(130), "");
  EXPECT_EXIT(raise_in_scope(SIGTERM, "interrupted by SIGTERM"), ::testing::ExitedWithCode(143), "");
  EXPECT_EXIT(raise_in_scope(SIGHUP, "interrupted by SIGHUP"), ::testing::ExitedWithCode(129), "");
}

TEST(InterruptDeathTest, ASecondSignalEndsTheProcess) {
  const auto twice = [] {
    const InterruptScope scope;
    std::raise(SIGTERM);
    std::raise(SIGTERM);
    std::_Exit(0);
  };
  EXPECT_EXIT(twice(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(InterruptDeathTest, IgnoredSignalsStayIgnored) {
  const auto under_nohup = [] {
    std::signal(SIGHUP, SIG_IGN);
    {
      const InterruptScope scope;
      std::raise(SIGHUP);
      if (interrupt_signal() != 0) std::_Exit(1);
    }
    std::raise(SIGHUP);
    std::_Exit(0);
  };
  EXPECT_EXIT(under_nohup(), ::testing::ExitedWithCode(0), "");
}

TEST(InterruptDeathTest, OutsideAScopeSignalsActAsBefore) {
  const auto outside = [] {
    { const InterruptScope scope; }
    std::raise(SIGHUP);
    std::_Exit(0);
  };
  EXPECT_EXIT(outside(), ::testing::KilledBySignal(SIGHUP), "");
  EXPECT_FALSE(interrupt_exit_status().has_value());
}

}  // namespace
}  // namespace kelp::platform
