// The background transformer: transforming a file costs far more than chunking
// it, so a create run's transform jobs run on a thread of their own with a private
// worker pool, ahead of the create pipeline, which takes each result when it
// reaches that file.
//
// The transformed bytes held at once stay within TRANSFORM_BUDGET whatever the
// inputs (a gzip file of 500 KB may inflate to 500 MB): those of running jobs,
// which take them as they grow (see TransformMemory), those of results waiting for
// the consumer, and those of the result the consumer works on. The job the
// consumer waits for, the first whose result is not published, waits when there is
// no room: the jobs after it hold at most TRANSFORM_BUDGET - TRANSFORM_MEMORY_MAX,
// and everything before it is on its way to the consumer, so it always gets
// TRANSFORM_MEMORY_MAX. A later job that finds no room stops, and runs again once
// every job before it is published. A job that would hold more than
// TRANSFORM_MEMORY_MAX is declined. What a job produces thus never depends on the
// others or on timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "xform/transform.hpp"

namespace kelp::xform {

inline constexpr std::uint64_t TRANSFORM_BUDGET = std::uint64_t{512} << 20;

// A file to transform: `index` orders the jobs of a run and names the file when
// the consumer takes its result.
struct XformJob {
  std::filesystem::path path;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  // The memory transforming the file is expected to take, which orders the jobs
  // of a batch; 0 when not known, and the file's size stands for it.
  std::uint64_t weight = 0;
};

// The end of the batch that starts at job `first`: a job of 64 MiB or more is a
// batch by itself; otherwise jobs are added while the batch holds fewer than 64
// and their sizes sum below 64 MiB (the job that reaches it still belongs).
[[nodiscard]] std::size_t batch_end(std::span<const XformJob> jobs, std::size_t first);

// The order in which the jobs of the batch [first, end) start, shared by the
// `threads` threads that run them: the first, which the consumer waits for, then
// the others from both ends of their order by weight. One thread takes the
// heaviest left, the others the lightest left: the large images go to one
// worker, which keeps the memory they need between them, while the others'
// workers stay small, and the batch ends with a job of middle weight rather than
// with one long job on one thread while the others have nothing to do. With
// several threads the first job goes to the side it belongs to, heavy when it
// weighs at least the batch's median, so that it does not take the other side's
// worker; once the rest of the batch is taken it goes to whichever thread asks.
class BatchOrder {
 public:
  BatchOrder(std::span<const XformJob> jobs, std::size_t first, std::size_t end, int threads);
  // The next job for a thread that takes the heaviest (or the lightest) left;
  // nothing once every job is taken. Thread safe.
  [[nodiscard]] std::optional<std::size_t> take(bool heaviest);

 private:
  std::mutex mutex_;
  std::vector<std::size_t> order_;  // the first job, then the others, the heaviest first
  std::size_t front_ = 1;           // order_[front_, back_) are not taken
  std::size_t back_ = 0;
  bool first_taken_ = false;
  bool first_heavy_ = true;  // the side of the first job
};

// Transforms one job's file, taking the memory of what it builds from `memory`;
// the transformer's work for each job.
using TransformFunction = std::function<std::optional<XformResult>(const XformJob&, TransformMemory&)>;

class Transformer {
 public:
  // Starts transforming `jobs` (ascending index, not empty) with `workers` private
  // workers: each with `transform`, in batches, a batch starting once the bytes
  // held leave the room later jobs may take.
  Transformer(std::vector<XformJob> jobs, unsigned workers, TransformFunction transform);
  // Stops the jobs at their next take of memory and waits for them; untaken
  // results are dropped.
  ~Transformer();
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  // The result of the job with `index` (nothing: declined, or no such job),
  // waiting for it when it is not there yet. Calls come in ascending index; results
  // of jobs below `index` that were not taken are dropped, and the result taken
  // before is taken to be done with: its bytes no longer count. A signal that asks
  // kelp to stop (platform/interrupt.hpp) ends the wait with nothing, and the
  // caller's own check of it then stops the run.
  [[nodiscard]] std::optional<XformResult> take(std::uint64_t index);

  // The seconds `take` has spent waiting so far.
  [[nodiscard]] double wait_seconds() const;

  // The transformed bytes held now: at most TRANSFORM_BUDGET.
  [[nodiscard]] std::uint64_t held_bytes() const;

 private:
  struct Board;
  std::unique_ptr<Board> board_;
};

}  // namespace kelp::xform
