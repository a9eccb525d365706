#include "xform/transformer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "platform/interrupt.hpp"

namespace kelp::xform {
namespace {

constexpr std::size_t BATCH_JOBS = 64;
// How often a consumer waiting for a result looks for a signal to stop.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(100);
constexpr std::uint64_t BATCH_BYTES = 67108864;
// What the jobs after the one the consumer waits for may hold together, so that
// it always has TRANSFORM_MEMORY_MAX.
constexpr std::uint64_t LATER_JOBS_MAX = TRANSFORM_BUDGET - TRANSFORM_MEMORY_MAX;

// Why a job's memory stopped it: it would hold more than a job may (declined), or
// there was no room for it yet (it runs again). Declined wins, as it holds however
// the job runs.
enum class Stop { None, Again, Declined };

std::uint64_t weight_of(const XformJob& job) { return job.weight != 0 ? job.weight : job.size; }

}  // namespace

std::size_t batch_end(std::span<const XformJob> jobs, std::size_t first) {
  if (first >= jobs.size()) return jobs.size();
  if (jobs[first].size >= BATCH_BYTES) return first + 1;
  std::size_t end = first;
  std::uint64_t bytes = 0;
  while (end < jobs.size() && end - first < BATCH_JOBS && bytes < BATCH_BYTES) bytes += jobs[end++].size;
  return end;
}

BatchOrder::BatchOrder(std::span<const XformJob> jobs, std::size_t first, std::size_t end, int threads) {
  for (std::size_t job = first; job < end; ++job) order_.push_back(job);
  back_ = order_.size();
  if (order_.size() < 2) return;
  const auto heavier = [&](std::size_t a, std::size_t b) { return weight_of(jobs[a]) > weight_of(jobs[b]); };
  std::stable_sort(order_.begin() + 1, order_.end(), heavier);
  // The median of the batch, the first job among them.
  std::vector<std::size_t> all = order_;
  const auto median = all.begin() + static_cast<std::ptrdiff_t>((all.size() - 1) / 2);
  std::nth_element(all.begin(), median, all.end(), heavier);
  first_heavy_ = threads < 2 || weight_of(jobs[order_[0]]) >= weight_of(jobs[*median]);
}

std::optional<std::size_t> BatchOrder::take(bool heaviest) {
  const std::scoped_lock lock(mutex_);
  if (!first_taken_ && (heaviest == first_heavy_ || front_ >= back_)) {
    first_taken_ = true;
    return order_.empty() ? std::nullopt : std::optional(order_[0]);
  }
  if (front_ >= back_) return std::nullopt;
  if (heaviest) return order_[front_++];
  return order_[--back_];
}

// Shared by the transformer thread, its jobs and the consumer, under one mutex.
// Jobs are named by their position in `jobs`.
struct Transformer::Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<XformJob> jobs;
  TransformFunction transform;
  std::thread thread;

  // The bytes held for each job: taken while it runs, then its result's while the
  // result waits and while the consumer works on it.
  std::vector<std::uint64_t> held_for;
  std::vector<bool> published;
  std::map<std::size_t, std::optional<XformResult>> results;
  std::size_t front = 0;   // the first job not published: the one the consumer waits for
  std::uint64_t held = 0;  // by all jobs
  std::uint64_t later = 0;  // by the jobs after `front`
  std::optional<std::size_t> consumer_holds;  // the job whose result the consumer works on
  std::uint64_t position = 0;  // the index the consumer works on
  bool stopping = false;
  double waited = 0;

  void hold_for(std::size_t job, std::uint64_t bytes) {
    held = held - held_for[job] + bytes;
    if (job > front) later = later - held_for[job] + bytes;
    held_for[job] = bytes;
  }

  // Whether `job` may hold `bytes` more; when not, `stop` says why.
  bool grant(std::size_t job, std::uint64_t bytes, Stop& stop) {
    std::unique_lock lock(mutex);
    if (bytes > TRANSFORM_MEMORY_MAX - held_for[job]) {
      stop = Stop::Declined;
      return false;
    }
    if (job == front) {
      changed.wait(lock, [&] { return stopping || held + bytes <= TRANSFORM_BUDGET; });
    } else if (held + bytes > TRANSFORM_BUDGET || later + bytes > LATER_JOBS_MAX) {
      stop = std::max(stop, Stop::Again);
      return false;
    }
    if (stopping) {
      stop = std::max(stop, Stop::Again);
      return false;
    }
    hold_for(job, held_for[job] + bytes);
    return true;
  }

  void give_back(std::size_t job, std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex);
      hold_for(job, held_for[job] - std::min(bytes, held_for[job]));
    }
    changed.notify_all();
  }

  // The memory of one run of a job.
  class JobMemory final : public TransformMemory {
   public:
    JobMemory(Board& board, std::size_t job, JobLane lane) : board_(board), job_(job), lane_(lane) {}
    // Why the job was stopped; read once the job has ended.
    [[nodiscard]] Stop stop() const { return stop_; }

    void give_back(std::uint64_t bytes) override { board_.give_back(job_, bytes); }
    [[nodiscard]] JobLane lane() const override { return lane_; }

   protected:
    [[nodiscard]] bool grant(std::uint64_t bytes) override { return board_.grant(job_, bytes, stop_); }

   private:
    Board& board_;
    std::size_t job_;
    JobLane lane_;
    Stop stop_ = Stop::None;  // under the board's mutex while the job runs
  };

  // A result holds the bytes its job took for it, at most its length.
  void publish(std::size_t job, std::optional<XformResult> result) {
    {
      std::lock_guard lock(mutex);
      hold_for(job, result ? std::min<std::uint64_t>(held_for[job], result->bytes.size()) : 0);
      published[job] = true;
      if (jobs[job].index < position) {
        hold_for(job, 0);  // the consumer has gone past its file
      } else {
        results.insert_or_assign(job, std::move(result));
      }
      while (front < jobs.size() && published[front]) {
        ++front;
        if (front < jobs.size()) later -= held_for[front];
      }
    }
    changed.notify_all();
  }

  // Runs `job` and publishes its result; false when it found no room and has to
  // run again (or the transformer is stopping). A job whose transform escapes with
  // an exception is declined.
  bool run_job(std::size_t job, JobLane lane) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
    }
    JobMemory memory(*this, job, lane);
    std::optional<XformResult> result;
    try {
      result = transform(jobs[job], memory);
    } catch (...) {
      result.reset();
    }
    if (memory.stop() == Stop::Again) {
      {
        std::lock_guard lock(mutex);
        hold_for(job, 0);
      }
      changed.notify_all();
      return false;
    }
    if (memory.stop() == Stop::Declined) result.reset();
    publish(job, std::move(result));
    return true;
  }

  // Waits until the bytes held, all of them on their way to the consumer, leave
  // the room the jobs of the next batch may take.
  bool wait_for_room() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping || held <= LATER_JOBS_MAX; });
    return !stopping;
  }

  template <class Work>
  static void run_in(oneapi::tbb::task_arena* arena, const Work& work) {
    if (arena != nullptr) {
      arena->execute(work);
    } else {
      work();
    }
  }

  // Runs `one` for every job of `order` on up to `threads` threads of the
  // calling arena: the calling thread takes the heaviest job left, the others the
  // lightest.
  template <class One>
  static void run_side_by_side(BatchOrder& order, int threads, const One& one) {
    const auto take_jobs = [&](bool heaviest) {
      const JobLane lane = threads > 1 ? (heaviest ? JobLane::Heavy : JobLane::Light) : JobLane::Any;
      for (auto job = order.take(heaviest); job; job = order.take(heaviest)) one(*job, lane);
    };
    oneapi::tbb::task_group group;
    for (int i = 1; i < threads; ++i) group.run([&] { take_jobs(false); });
    take_jobs(true);
    group.wait();
  }

  void run_batches(oneapi::tbb::task_arena* arena) {
    for (std::size_t first = 0; first < jobs.size();) {
      if (!wait_for_room()) return;
      const std::size_t end = batch_end(jobs, first);
      std::vector<char> again(end - first, 0);
      run_in(arena, [&] {
        const auto one = [&](std::size_t job, JobLane lane) { again[job - first] = !run_job(job, lane); };
        if (arena != nullptr) {
          BatchOrder order(jobs, first, end, arena->max_concurrency());
          run_side_by_side(order, arena->max_concurrency(), one);
        } else {
          for (std::size_t job = first; job < end; ++job) one(job, JobLane::Any);
        }
      });
      // One at a time, each is then the job the consumer waits for, which always
      // gets its memory: only stopping makes it fail.
      for (std::size_t job = first; job < end; ++job) {
        if (!again[job - first]) continue;
        bool done = false;
        run_in(arena, [&] { done = run_job(job, JobLane::Any); });
        if (!done) return;
      }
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

  // Under the mutex: the result the consumer worked on and those of the jobs
  // before `job` no longer hold anything.
  void release_before(std::size_t job) {
    if (consumer_holds) hold_for(*consumer_holds, 0);
    consumer_holds.reset();
    while (!results.empty() && results.begin()->first < job) {
      hold_for(results.begin()->first, 0);
      results.erase(results.begin());
    }
  }
};

Transformer::Transformer(std::vector<XformJob> jobs, unsigned workers, TransformFunction transform)
    : board_(std::make_unique<Board>()) {
  board_->held_for.assign(jobs.size(), 0);
  board_->published.assign(jobs.size(), false);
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
  Board& board = *board_;
  std::unique_lock lock(board.mutex);
  board.position = index;
  const auto found = std::ranges::lower_bound(board.jobs, index, {}, &XformJob::index);
  const auto job = static_cast<std::size_t>(found - board.jobs.begin());
  board.release_before(job);
  board.changed.notify_all();
  if (found == board.jobs.end() || found->index != index) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  const auto arrived = [&] { return board.results.contains(job); };
  while (!board.changed.wait_for(lock, INTERRUPT_POLL, arrived)) {
    if (platform::interrupt_signal() != 0) break;
  }
  board.waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::optional<XformResult> result;
  if (const auto taken = board.results.find(job); taken != board.results.end()) {
    result = std::move(taken->second);
    board.results.erase(taken);
    board.consumer_holds = job;
  }
  lock.unlock();
  board.changed.notify_all();
  return result;
}

double Transformer::wait_seconds() const {
  std::lock_guard lock(board_->mutex);
  return board_->waited;
}

std::uint64_t Transformer::held_bytes() const {
  std::lock_guard lock(board_->mutex);
  return board_->held;
}

}  // namespace kelp::xform
