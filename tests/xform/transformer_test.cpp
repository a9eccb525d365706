#include "xform/transformer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.hpp"

namespace kelp::xform {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

std::vector<XformJob> jobs_of(const std::vector<std::uint64_t>& sizes) {
  std::vector<XformJob> jobs;
  for (std::size_t i = 0; i < sizes.size(); ++i) jobs.push_back({std::to_string(i), 10 * i, sizes[i]});
  return jobs;
}

// The batch boundaries of a whole job list.
std::vector<std::size_t> batch_ends(const std::vector<XformJob>& jobs) {
  std::vector<std::size_t> ends;
  for (std::size_t first = 0; first < jobs.size(); first = ends.back()) ends.push_back(batch_end(jobs, first));
  return ends;
}

TEST(Batches, AreBoundedBy64JobsAnd64MiB) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {"65 small files", std::vector<std::uint64_t>(65, KiB), {64, 65}},
      {"the job reaching 64 MiB still belongs", {40 * MiB, 30 * MiB, 10 * MiB}, {2, 3}},
      {"a large job starting a batch is a batch by itself", {100 * MiB, KiB}, {1, 2}},
      {"a large job after a small one ends its batch", {KiB, 100 * MiB, KiB}, {2, 3}},
      {"64 MiB exactly is large", {64 * MiB, KiB}, {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(batch_ends(jobs_of(c.sizes)), c.ends) << c.name;
}

// The jobs a batch's `threads` threads take in turn: 'H' a thread that takes
// the heaviest left, 'L' one that takes the lightest. Jobs weigh their size
// unless `weights` says more.
std::vector<std::size_t> taken(const std::vector<std::uint64_t>& sizes, const std::vector<std::uint64_t>& weights,
                               std::size_t first, int threads, const std::string& takers) {
  std::vector<XformJob> jobs = jobs_of(sizes);
  for (std::size_t i = 0; i < weights.size(); ++i) jobs[i].weight = weights[i];
  BatchOrder order(jobs, first, jobs.size(), threads);
  std::vector<std::size_t> taken;
  for (const char taker : takers) {
    if (const auto job = order.take(taker == 'H')) taken.push_back(*job);
  }
  return taken;
}

TEST(Batches, TheHeavyJobsGoToOneThreadAndTheFirstToItsSide) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> weights;
    std::size_t first;
    int threads;
    std::string takers;
    std::vector<std::size_t> taken;
  };
  const Case cases[] = {
      {"a light first job goes to a thread taking the lightest", {1, 9, 5, 7}, {}, 0, 2, "HLHL", {1, 0, 3, 2}},
      {"a heavy first job to one taking the heaviest", {9, 1, 5, 7}, {}, 0, 2, "LHLH", {1, 0, 2, 3}},
      {"one thread takes the first job first, whatever it weighs", {1, 9, 5}, {}, 0, 1, "HHH", {0, 1, 2}},
      {"one thread takes the heavy jobs, the other the light", {5, 1, 2, 30, 40, 3, 50}, {}, 0, 2, "HLHLHLH",
       {0, 1, 6, 2, 4, 5, 3}},
      {"once the rest is taken the first goes to whoever asks", {1, 9, 5}, {}, 0, 2, "HHH", {1, 2, 0}},
      {"a batch starting later", {99, 1, 8, 2, 9}, {}, 1, 2, "HLHL", {4, 1, 2, 3}},
      {"a weight stands for the size", {100, 100, 100, 100}, {0, 5, 1000, 0}, 0, 2, "LLLL", {1, 3, 2, 0}},
      {"equal weights keep their order", {4, 4, 4, 4}, {}, 0, 2, "HHLL", {0, 1, 3, 2}},
      {"every job is taken once", {3, 1, 2}, {}, 0, 2, "HLHLHL", {0, 1, 2}},
      {"one job", {7}, {}, 0, 2, "LL", {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taken(c.sizes, c.weights, c.first, c.threads, c.takers), c.taken) << c.name;
  }
}

// A transform that names its job in the result, declines odd jobs, and throws
// for the job of size 13.
std::optional<XformResult> fake_transform(const XformJob& job, TransformMemory& memory) {
  if (job.size == 13) throw std::runtime_error("codec crashed");
  if ((job.index / 10) % 2 == 1 || !memory.take(job.size)) return std::nullopt;
  XformResult result;
  result.bytes = ByteVector(job.size, static_cast<std::uint8_t>(job.index));
  result.original_size = job.index;
  return result;
}

// Jobs of a batch start in another order than their results are handed over
// (the largest first): sizes that grow along the run, and one large job at the
// end of each batch.
TEST(Transformer, HandsOverEveryResultInOrder) {
  std::vector<std::uint64_t> growing;
  std::vector<std::uint64_t> large_last;
  for (std::uint64_t i = 0; i < 150; ++i) {
    growing.push_back(100 + i);
    large_last.push_back(i % 64 == 63 ? 10000 : 100);
  }
  for (const auto& sizes : {std::vector<std::uint64_t>(150, 100), growing, large_last}) {
    for (const unsigned workers : {2u, 3u}) {
      const std::vector<XformJob> jobs = jobs_of(sizes);
      Transformer transformer(jobs, workers, fake_transform);
      for (const XformJob& job : jobs) {
        const std::optional<XformResult> result = transformer.take(job.index);
        ASSERT_EQ(result.has_value(), (job.index / 10) % 2 == 0) << job.index;
        if (result) {
          EXPECT_EQ(result->original_size, job.index);
          EXPECT_EQ(result->bytes.size(), job.size);
        }
      }
      EXPECT_GE(transformer.wait_seconds(), 0.0);
    }
  }
}

// A consumer waiting for a job that never ends stops waiting when a signal asks
// kelp to stop. In a process of its own, as the signal's note stays for the rest
// of the process.
TEST(Transformer, ASignalEndsTheWaitForAResult) {
  const auto waits_then_stops = [] {
    const platform::InterruptScope interrupts;
    const auto endless = [](const XformJob&, TransformMemory&) -> std::optional<XformResult> {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    // The process ends inside this scope (std::_Exit), with the job still running:
    // exit status 0 when the wait ended with nothing soon after the signal.
    Transformer transformer(jobs_of({100}), 1, endless);
    std::atomic<int> outcome{-1};
    std::thread([&] { outcome = transformer.take(0) ? 1 : 0; }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (outcome != -1) std::_Exit(2);  // it did not wait
    std::raise(SIGTERM);
    for (int i = 0; i < 500 && outcome == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(outcome == 0 ? 0 : 3);
  };
  EXPECT_EXIT(waits_then_stops(), ::testing::ExitedWithCode(0), "");
}

TEST(Transformer, DropsResultsTheConsumerPassedAndDeclinesAFailingJob) {
  std::vector<XformJob> jobs = jobs_of({100, 100, 13, 100, 100});
  Transformer transformer(jobs, 2, fake_transform);
  EXPECT_FALSE(transformer.take(20).has_value()) << "the job that throws is declined";
  const std::optional<XformResult> last = transformer.take(40);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->original_size, 40u);
}

// Jobs that take their memory in steps, a pause after each, and give a result as
// long as what they took (its pages never touched), naming the job. Every take
// that succeeds and every result handed over find the bytes held within the
// budget.
class MemoryJobs {
 public:
  struct Plan {
    std::vector<std::uint64_t> steps;
    std::chrono::milliseconds pause{0};
  };

  // Job i of the list follows plans[i].
  explicit MemoryJobs(std::vector<Plan> plans) : plans_(std::move(plans)) {
    for (std::size_t i = 0; i < plans_.size(); ++i) jobs_.push_back({std::to_string(i), 10 * i, 1000});
  }

  [[nodiscard]] const std::vector<XformJob>& jobs() const { return jobs_; }

  // Starts a transformer on the jobs.
  Transformer& start(unsigned workers) {
    transformer_.emplace(jobs_, workers, [this](const XformJob& job, TransformMemory& memory) {
      return run(job, memory);
    });
    started_ = true;
    return *transformer_;
  }

  void expect_within_budget() const {
    if (started_) {
      EXPECT_LE(transformer_->held_bytes(), TRANSFORM_BUDGET);
    }
  }

  // Ends the transformer, with whatever its jobs are doing.
  void stop() {
    started_ = false;
    transformer_.reset();
  }

 private:
  std::optional<XformResult> run(const XformJob& job, TransformMemory& memory) {
    const Plan& plan = plans_[job.index / 10];
    std::uint64_t taken = 0;
    for (const std::uint64_t step : plan.steps) {
      if (!memory.take(step)) return std::nullopt;
      taken += step;
      expect_within_budget();
      std::this_thread::sleep_for(plan.pause);
    }
    XformResult result;
    result.bytes = ByteVector(taken);
    result.original_size = job.index;
    return result;
  }

  std::vector<Plan> plans_;
  std::vector<XformJob> jobs_;
  std::optional<Transformer> transformer_;
  std::atomic<bool> started_{false};
};

std::vector<std::uint64_t> steps_of(std::uint64_t total, std::uint64_t step) {
  return std::vector<std::uint64_t>(total / step, step);
}

// The first job takes its memory slowly while the later ones finish and wait for
// the consumer with theirs: were the later results to hold the budget, the first
// would never get its memory and the consumer would wait for it forever. Later
// jobs hold at most what leaves the first its share; those that found no room run
// again, and every job's result is the one it gives alone.
TEST(TransformerMemory, TheJobTheConsumerWaitsForAlwaysGetsItsMemory) {
  std::vector<MemoryJobs::Plan> plans = {{steps_of(320 * MiB, 32 * MiB), std::chrono::milliseconds(20)}};
  for (int i = 0; i < 7; ++i) plans.push_back({steps_of(40 * MiB, 8 * MiB), std::chrono::milliseconds(0)});
  plans.push_back({{5 * MiB}, std::chrono::milliseconds(0)});
  for (const unsigned workers : {1u, 2u}) {
    MemoryJobs fake(plans);
    Transformer& transformer = fake.start(workers);
    for (const XformJob& job : fake.jobs()) {
      const std::optional<XformResult> result = transformer.take(job.index);
      ASSERT_TRUE(result.has_value()) << job.index << " with " << workers << " workers";
      EXPECT_EQ(result->original_size, job.index);
      std::uint64_t planned = 0;
      for (const std::uint64_t step : plans[job.index / 10].steps) planned += step;
      EXPECT_EQ(result->bytes.size(), planned);
      // The result the consumer works on still counts.
      EXPECT_GE(transformer.held_bytes(), planned);
      fake.expect_within_budget();
    }
    fake.stop();
  }
}

TEST(TransformerMemory, AJobThatWouldHoldMoreThanAJobMayIsDeclined) {
  const std::vector<MemoryJobs::Plan> plans = {
      {{MiB}, std::chrono::milliseconds(0)},
      {steps_of(TRANSFORM_MEMORY_MAX + 64 * MiB, 64 * MiB), std::chrono::milliseconds(0)},
      {steps_of(TRANSFORM_MEMORY_MAX, 64 * MiB), std::chrono::milliseconds(0)},
  };
  MemoryJobs fake(plans);
  Transformer& transformer = fake.start(2);
  EXPECT_TRUE(transformer.take(0).has_value());
  EXPECT_FALSE(transformer.take(10).has_value()) << "one step over the most a job may hold";
  const std::optional<XformResult> largest = transformer.take(20);
  ASSERT_TRUE(largest.has_value()) << "exactly the most a job may hold";
  EXPECT_EQ(largest->bytes.size(), TRANSFORM_MEMORY_MAX);
  fake.stop();
}

// A consumer that ends the run while the job it would take next waits for the
// memory of the result it holds: the transformer stops, and nothing waits forever.
TEST(TransformerMemory, EndingTheRunStopsAJobWaitingForMemory) {
  const std::vector<MemoryJobs::Plan> plans = {{{300 * MiB}, std::chrono::milliseconds(0)},
                                               {steps_of(300 * MiB, 100 * MiB), std::chrono::milliseconds(0)}};
  MemoryJobs fake(plans);
  Transformer& transformer = fake.start(2);
  ASSERT_TRUE(transformer.take(0).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake.stop();
}

}  // namespace
}  // namespace kelp::xform
