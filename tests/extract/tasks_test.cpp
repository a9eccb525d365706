/*
 * Checks that run_parallel calls its callback once per index and turns a returned error or a
 * thrown exception into its own result.
 */
#include "extract/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "extract_fixture.hpp"

namespace kelp::extract {
namespace {

using testing::outcome;

TEST(RunParallel, RunsEveryItemWhenAllSucceed) {
  std::atomic<int> runs = 0;
  std::vector<std::atomic<int>> seen(500);
  const auto result = run_parallel(seen.size(), [&](std::size_t i) -> Result<void> {
    ++runs;
    ++seen[i];
    return {};
  });
  EXPECT_EQ(outcome(result), "ok");
  EXPECT_EQ(runs.load(), 500);
  // Per-item counts catch one item run twice while another is skipped, which the total of 500
  // would miss.
  for (const auto& count : seen) EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(outcome(run_parallel(0, [](std::size_t) -> Result<void> { return fail("never"); })), "ok");
}

TEST(RunParallel, ReturnsTheFailureOfAnItem) {
  const auto result = run_parallel(100, [](std::size_t i) -> Result<void> {
    if (i == 42) return fail(Error("inner").context("item 42"));
    return {};
  });
  EXPECT_EQ(outcome(result), "item 42\ninner");
}

TEST(RunParallel, TurnsAnEscapingExceptionIntoTaskPanicked) {
  const auto result = run_parallel(100, [](std::size_t i) -> Result<void> {
    if (i == 7) throw std::runtime_error("boom");
    return {};
  });
  // The exception's what() text becomes the inner line under TASK_PANICKED, laid out like the
  // context in the test above.
  EXPECT_EQ(outcome(result), std::string(TASK_PANICKED) + "\nboom");
}

}  // namespace
}  // namespace kelp::extract
