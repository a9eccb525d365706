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

TEST(MemoryGate, APassThatDoesNotFitWaitsUntilRoomIsLeft) {
  MemoryGate gate(100);
  std::optional<MemoryGate::Pass> held;
  held.emplace(gate, 70);
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    const MemoryGate::Pass pass(gate, 40);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  held.reset();
  waiter.join();
  EXPECT_TRUE(entered);
}

TEST(MemoryGate, APassLargerThanTheLimitEntersAloneAndKeepsOthersOut) {
  MemoryGate gate(100);
  std::optional<MemoryGate::Pass> huge;
  huge.emplace(gate, UINT64_MAX);
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    const MemoryGate::Pass pass(gate, 1);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  huge.reset();
  waiter.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace kelp
