// Parallel steps of extraction and test. Every step forks its items onto the
// shared pool and joins them; the first failure is the step's result and makes
// the remaining items skip their work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/pool.hpp"

namespace kelp::extract {

// The error for a task that failed in a way it could not report itself (an
// exception escaping to the task boundary).
inline constexpr const char* TASK_PANICKED = "extract task panicked";

// The first error reported by the tasks of one step.
class FirstError {
 public:
  void set(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }
  [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_acquire); }
  [[nodiscard]] Result<void> result() && {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
};

// The failures of members handled side by side, reported in member order: a
// member that fails does not stop the others.
class MemberFailures {
 public:
  void add(std::size_t member, Error error) {
    const std::scoped_lock lock(mutex_);
    failures_.emplace_back(member, std::move(error));
  }

  // Success when no member failed, one failure as it is, and several as one error
  // "{n} {what}" followed by each failure in turn.
  [[nodiscard]] Result<void> result(const std::string& what) && {
    if (failures_.empty()) return {};
    std::ranges::sort(failures_, {}, &std::pair<std::size_t, Error>::first);
    if (failures_.size() == 1) return fail(std::move(failures_.front().second));
    Error all(std::to_string(failures_.size()) + " " + what);
    for (const auto& [member, error] : failures_) all = std::move(all).caused_by(error);
    return fail(std::move(all));
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, Error>> failures_;
};

// Runs `body` (returning `Result<void>`) and records its failure. An exception
// must not unwind through the pool, where it would cancel unrelated tasks and
// lose its meaning; it becomes TASK_PANICKED.
template <class Body>
void run_guarded(FirstError& errors, const Body& body) {
  try {
    Result<void> result = body();
    if (!result) errors.set(std::move(result.error()));
  } catch (...) {
    errors.set(Error(TASK_PANICKED).caused_by(current_exception_error()));
  }
}

// Runs `body(i)` for every i in [0, n) on the shared pool and returns the first
// error; items not yet started when an error occurs are skipped.
template <class Body>
[[nodiscard]] Result<void> run_parallel(std::size_t n, const Body& body) {
  FirstError errors;
  parallel_for(n, [&](std::size_t i) {
    if (!errors.failed()) run_guarded(errors, [&] { return body(i); });
  });
  return std::move(errors).result();
}

}  // namespace kelp::extract
