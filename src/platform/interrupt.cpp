#include "platform/interrupt.hpp"

#include <atomic>

namespace kelp::platform {
namespace {

constexpr int SIGNALS[3] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, so lock-free and nothing more than a store.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Scopes alive; only the command's thread creates them.
int scopes = 0;

extern "C" void note_signal(int signal) {
  int none = 0;
  received.compare_exchange_strong(none, signal);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

}  // namespace

InterruptScope::InterruptScope() {
  if (scopes++ > 0) return;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls carry on (the command stops at its next check), and
  // the signal's own action comes back after the first one, so a second ends kelp.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int i = 0; i < 3; ++i) {
    sigaction(SIGNALS[i], nullptr, &saved_[i]);
    // A signal the caller ignores stays ignored: `nohup kelp ...` outlives its
    // terminal, and a job started in the background of a script ignores Ctrl-C.
    if (saved_[i].sa_handler != SIG_IGN) sigaction(SIGNALS[i], &action, nullptr);
  }
  installed_ = true;
}

InterruptScope::~InterruptScope() {
  --scopes;
  if (!installed_) return;
  for (int i = 0; i < 3; ++i) sigaction(SIGNALS[i], &saved_[i], nullptr);
}

int interrupt_signal() { return received.load(std::memory_order_relaxed); }

Result<void> check_interrupt() {
  const int signal = interrupt_signal();
  if (signal == 0) return {};
  return fail(std::string("interrupted by ") + signal_name(signal));
}

std::optional<int> interrupt_exit_status() {
  const int signal = interrupt_signal();
  if (signal == 0) return std::nullopt;
  return 128 + signal;
}

}  // namespace kelp::platform
