/*
 * Builds one task arena for the whole process under a mutex, either through `configure_pool` or on
 * first use, and whichever builds it first fixes its size.
 */
#include "support/pool.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <oneapi/tbb/global_control.h>

namespace kelp {
namespace {

struct Pool {
  // Declared before the arena, so it is destroyed after it.
  std::optional<oneapi::tbb::global_control> control;
  std::unique_ptr<oneapi::tbb::task_arena> arena;
  unsigned threads = 0;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

std::mutex& pool_mutex() {
  static std::mutex mutex;
  return mutex;
}

// `hardware_concurrency` may return 0 when the count is unknown; that becomes 1.
unsigned default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Caller holds the pool mutex.
void build(Pool& p, unsigned threads) {
  p.threads = threads;
  p.control.emplace(oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  // One slot is reserved for the calling thread: with 8 threads, up to 7 workers join it.
  p.arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(threads), 1);
  p.arena->initialize();
}

}  // namespace

Result<void> configure_pool(unsigned threads) {
  std::lock_guard lock(pool_mutex());
  Pool& p = pool();
  if (p.arena) return fail("the worker pool is already configured");
  try {
    build(p, threads == 0 ? default_threads() : threads);
  } catch (const std::exception& e) {
    return fail(std::string("cannot build the worker pool: ") + e.what());
  }
  return {};
}

oneapi::tbb::task_arena& shared_pool() {
  std::lock_guard lock(pool_mutex());
  Pool& p = pool();
  if (!p.arena) build(p, default_threads());
  return *p.arena;
}

unsigned pool_size() {
  (void)shared_pool();
  // Read without the mutex: `threads` no longer changes once the arena exists.
  return pool().threads;
}

}  // namespace kelp
