#include "xform/transformer.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace kelp {
namespace {

constexpr std::size_t BATCH_JOBS = 64;
constexpr std::uint64_t BATCH_BYTES = 67108864;
constexpr std::uint64_t PENDING_LIMIT = 536870912;

std::uint64_t length_of(const std::optional<XformResult>& result) { return result ? result->bytes.size() : 0; }

}  // namespace

std::size_t batch_end(std::span<const XformJob> jobs, std::size_t first) {
  if (first >= jobs.size()) return jobs.size();
  if (jobs[first].size >= BATCH_BYTES) return first + 1;
  std::size_t end = first;
  std::uint64_t bytes = 0;
  while (end < jobs.size() && end - first < BATCH_JOBS && bytes < BATCH_BYTES) bytes += jobs[end++].size;
  return end;
}

// Shared by the transformer thread and the consumer, under one mutex.
struct Transformer::Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::optional<XformResult>> results;
  std::uint64_t pending = 0;   // transformed bytes in `results`
  std::uint64_t position = 0;  // the index the consumer works on
  bool stopping = false;
  double waited = 0;
  std::vector<XformJob> jobs;
  TransformFunction transform;
  std::thread thread;

  void drop_below(std::uint64_t index) {
    while (!results.empty() && results.begin()->first < index) {
      pending -= length_of(results.begin()->second);
      results.erase(results.begin());
    }
  }

  // Waits until the batch starting at job `first` may run: the waiting results are
  // within bounds, or the consumer is already past the batch's first file.
  bool wait_for_room(std::size_t first) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping || pending <= PENDING_LIMIT || position > jobs[first].index; });
    return !stopping;
  }

  void publish(std::size_t first, std::vector<std::optional<XformResult>>& done) {
    {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < done.size(); ++i) {
        const std::uint64_t index = jobs[first + i].index;
        if (index < position) continue;
        pending += length_of(done[i]);
        results.insert_or_assign(index, std::move(done[i]));
      }
    }
    changed.notify_all();
  }

  // A job whose transform escapes with an exception is declined.
  std::optional<XformResult> run_job(const XformJob& job) {
    try {
      return transform(job);
    } catch (...) {
      return std::nullopt;
    }
  }

  void run_batches(oneapi::tbb::task_arena* arena) {
    for (std::size_t first = 0; first < jobs.size();) {
      if (!wait_for_room(first)) return;
      const std::size_t end = batch_end(jobs, first);
      std::vector<std::optional<XformResult>> done(end - first);
      const auto one = [&](std::size_t i) { done[i - first] = run_job(jobs[i]); };
      if (arena != nullptr) {
        arena->execute([&] { oneapi::tbb::parallel_for(first, end, one); });
      } else {
        for (std::size_t i = first; i < end; ++i) one(i);
      }
      publish(first, done);
      first = end;
    }
  }

  // The transformer thread: a private pool, so that transform work neither starves
  // nor waits for the pipeline's chunking, hashing and packing. Without one, the
  // jobs run on this thread alone.
  void run(unsigned workers) {
    std::optional<oneapi::tbb::task_arena> arena;
    try {
      arena.emplace(static_cast<int>(std::max(workers, 1u)));
      arena->initialize();
    } catch (...) {
      arena.reset();
    }
    run_batches(arena ? &*arena : nullptr);
  }
};

Transformer::Transformer(std::vector<XformJob> jobs, unsigned workers, TransformFunction transform)
    : board_(std::make_unique<Board>()) {
  board_->jobs = std::move(jobs);
  board_->transform = std::move(transform);
  board_->thread = std::thread([board = board_.get(), workers] { board->run(workers); });
}

Transformer::~Transformer() {
  {
    std::lock_guard lock(board_->mutex);
    board_->stopping = true;
  }
  board_->changed.notify_all();
  board_->thread.join();
}

std::optional<XformResult> Transformer::take(std::uint64_t index) {
  std::unique_lock lock(board_->mutex);
  board_->position = index;
  board_->drop_below(index);
  const auto started = std::chrono::steady_clock::now();
  board_->changed.wait(lock, [&] { return board_->results.contains(index); });
  board_->waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto found = board_->results.find(index);
  std::optional<XformResult> result = std::move(found->second);
  board_->pending -= length_of(result);
  board_->results.erase(found);
  lock.unlock();
  board_->changed.notify_all();
  return result;
}

double Transformer::wait_seconds() const {
  std::lock_guard lock(board_->mutex);
  return board_->waited;
}

}  // namespace kelp
