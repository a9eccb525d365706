// The shared worker pool: one oneTBB arena that every command runs its parallel
// steps in, sized once by `-j` before any command starts.
//
// Every parallel step is a fork and join: `parallel_for` returns when all its
// iterations are done.
#pragma once

#include <cstddef>
#include <memory>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "support/error.hpp"

namespace kelp {

// Sizes the shared pool to `threads` workers (0 keeps the default, one per logical
// processor). Call at most once, before any parallel work; fails when the pool was
// already configured or cannot be built.
[[nodiscard]] Result<void> configure_pool(unsigned threads);

// Number of threads of the shared pool.
[[nodiscard]] unsigned pool_size();

// The shared pool's arena (built with the default size on first use when
// `configure_pool` was not called).
[[nodiscard]] oneapi::tbb::task_arena& shared_pool();

// Runs `body(i)` for every i in [0, n) on the shared pool and waits for all of them.
template <class Body>
void parallel_for(std::size_t n, const Body& body) {
  if (n == 0) return;
  shared_pool().execute([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                              });
  });
}

// Runs `body(i)` for i in [0, n): on the shared pool when `parallel`, else here,
// for steps whose size decides whether tasks pay for their start.
template <class Body>
void for_each_index(std::size_t n, bool parallel, const Body& body) {
  if (parallel) {
    parallel_for(n, body);
  } else {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
}

// Tasks that may start more tasks, for work whose shape is found as it goes (a
// folder tree). An exception a task throws cancels the rest and comes out of
// `run_task_tree`.
class TaskTree {
 public:
  // Queues `task` (a callable taking no arguments); it may call `spawn` itself.
  template <class Task>
  void spawn(Task task) {
    group_.run(std::move(task));
  }

 private:
  template <class Start>
  friend void run_task_tree(const Start& start);
  oneapi::tbb::task_group group_;
};

// Runs `start(tree)` on the shared pool, then waits until every task it spawned,
// and every task those spawned, has finished.
template <class Start>
void run_task_tree(const Start& start) {
  shared_pool().execute([&] {
    TaskTree tree;
    start(tree);
    tree.group_.wait();
  });
}

}  // namespace kelp
