#include "support/memory_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace kelp {
namespace {

// The second pass is taken on a thread of its own, so that a gate that wrongly
// made it wait fails the test instead of hanging it.
TEST(MemoryGate, PassesThatFitTogetherDoNotWait) {
  MemoryGate gate(100);
  const MemoryGate::Pass first(gate, 60);
  std::promise<void> entered;
  std::future<void> second_entered = entered.get_future();
  std::promise<void> may_leave;
  std::thread second([&] {
    const MemoryGate::Pass pass(gate, 40);
    entered.set_value();
    may_leave.get_future().wait();
  });
  EXPECT_EQ(second_entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  may_leave.set_value();
  second.join();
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

// Expects `wait` (run on a thread of its own) to block until `release` has run.
void expect_waits_until(const std::function<void()>& wait, const std::function<void()>& release,
                        const char* what) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done) << what;
  release();
  waiter.join();
  EXPECT_TRUE(done) << what;
}

TEST(MemoryGate, GrowingWaitsForRoomAndShrinkingMakesIt) {
  MemoryGate gate(100);
  std::optional<MemoryGate::Pass> first(std::in_place, gate, 60);
  MemoryGate::Pass second(gate, 30);
  second.resize(40);  // fits beside the first
  expect_waits_until([&] { second.resize(50); }, [&] { first->resize(10); }, "growth beyond the room");
  expect_waits_until([&] { const MemoryGate::Pass third(gate, 50); }, [&] { second.resize(30); },
                     "entering beside a pass that grew");
}

// Two passes that both grow past the room would wait for each other forever: the
// one that entered first grows at once, beyond the limit if need be, and the other
// grows once it leaves.
TEST(MemoryGate, ThePassThatEnteredFirstAlwaysGrows) {
  MemoryGate gate(100);
  std::optional<MemoryGate::Pass> first(std::in_place, gate, 50);
  MemoryGate::Pass second(gate, 50);
  expect_waits_until(
      [&] { second.resize(80); },
      [&] {
        first->resize(200);
        first.reset();
      },
      "the later pass grows once the first leaves");
}

}  // namespace
}  // namespace kelp
