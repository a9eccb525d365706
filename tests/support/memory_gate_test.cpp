#include "support/memory_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace kelp {
namespace {

TEST(MemoryGate, PassesThatFitTogetherDoNotWait) {
  MemoryGate gate(100);
  const MemoryGate::Pass first(gate, 60);
  const MemoryGate::Pass second(gate, 40);
  SUCCEED();
}

// A pass that does not fit beside one held waits until that one ends, also when
// the held one is alone beyond the limit.
TEST(MemoryGate, APassThatDoesNotFitWaitsUntilRoomIsLeft) {
  struct Case {
    std::uint64_t held;
    std::uint64_t wanted;
  };
  for (const Case& c : {Case{70, 40}, Case{UINT64_MAX, 1}}) {
    MemoryGate gate(100);
    std::optional<MemoryGate::Pass> held;
    held.emplace(gate, c.held);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
      const MemoryGate::Pass pass(gate, c.wanted);
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered) << c.held << " held, " << c.wanted << " wanted";
    held.reset();
    waiter.join();
    EXPECT_TRUE(entered) << c.held << " held, " << c.wanted << " wanted";
  }
}

}  // namespace
}  // namespace kelp
