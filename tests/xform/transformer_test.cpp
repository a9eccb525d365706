#include "xform/transformer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kelp {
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

// A transform that names its job in the result, declines odd jobs, and throws
// for the job of size 13.
std::optional<XformResult> fake_transform(const XformJob& job) {
  if (job.size == 13) throw std::runtime_error("codec crashed");
  if ((job.index / 10) % 2 == 1) return std::nullopt;
  XformResult result;
  result.bytes = ByteVector(job.size, static_cast<std::uint8_t>(job.index));
  result.original_size = job.index;
  return result;
}

TEST(Transformer, HandsOverEveryResultInOrder) {
  const std::vector<XformJob> jobs = jobs_of(std::vector<std::uint64_t>(150, 100));
  Transformer transformer(jobs, 2, fake_transform);
  for (const XformJob& job : jobs) {
    const std::optional<XformResult> result = transformer.take(job.index);
    ASSERT_EQ(result.has_value(), (job.index / 10) % 2 == 0) << job.index;
    if (result) {
      EXPECT_EQ(result->original_size, job.index);
    }
  }
  EXPECT_GE(transformer.wait_seconds(), 0.0);
}

TEST(Transformer, DropsResultsTheConsumerPassedAndDeclinesAFailingJob) {
  std::vector<XformJob> jobs = jobs_of({100, 100, 13, 100, 100});
  Transformer transformer(jobs, 2, fake_transform);
  EXPECT_FALSE(transformer.take(20).has_value()) << "the job that throws is declined";
  const std::optional<XformResult> last = transformer.take(40);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->original_size, 40u);
}

}  // namespace
}  // namespace kelp
