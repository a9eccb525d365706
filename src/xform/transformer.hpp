// The background transformer: transforming a file costs far more than chunking
// it, so a create run's transform jobs run on a thread of their own with a private
// worker pool, ahead of the create pipeline, which takes each result when it
// reaches that file. Results wait on a board whose transformed bytes are bounded,
// so a transformer far ahead of a slow consumer pauses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "xform/transform.hpp"

namespace kelp {

// A file to transform: `index` orders the jobs of a run and names the file when
// the consumer takes its result.
struct XformJob {
  std::filesystem::path path;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
};

// The end of the batch that starts at job `first`: a job of 64 MiB or more is a
// batch by itself; otherwise jobs are added while the batch holds fewer than 64
// and their sizes sum below 64 MiB (the job that reaches it still belongs).
[[nodiscard]] std::size_t batch_end(std::span<const XformJob> jobs, std::size_t first);

// Transforms one job's file; the transformer's work for each job.
using TransformFunction = std::function<std::optional<XformResult>(const XformJob&)>;

class Transformer {
 public:
  // Starts transforming `jobs` (ascending index, not empty) with `workers` private
  // workers: each with `transform`, in batches, never more than 512 MiB of
  // transformed bytes (plus one batch) waiting for the consumer.
  Transformer(std::vector<XformJob> jobs, unsigned workers, TransformFunction transform);
  // Stops after the batch in progress and waits for it; untaken results are dropped.
  ~Transformer();
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  // The result of the job with `index` (nothing: declined), waiting for it when it
  // is not there yet. Calls come in ascending index; results of jobs below
  // `index` that were not taken are dropped.
  [[nodiscard]] std::optional<XformResult> take(std::uint64_t index);

  // The seconds `take` has spent waiting so far.
  [[nodiscard]] double wait_seconds() const;

 private:
  struct Board;
  std::unique_ptr<Board> board_;
};

}  // namespace kelp
