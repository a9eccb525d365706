// Helper processes for work on untrusted input, such as a codec library given a
// hostile file: whatever the input makes the library do (crash, corrupt its
// memory, allocate without end, hang), it does in another process, which kelp
// sees end and replaces, while kelp's own memory stays untouched.
//
// A worker is a program of kelp's own choosing (never one named by the
// environment), started with its standard input and output on one end of a
// socket pair whose other end kelp holds (a write to a worker that died is an
// error, never a SIGPIPE), standard error on /dev/null and no other descriptor.
// It cannot gain privileges, write a file or dump core, dies with kelp, and
// lives within an address-space limit that kelp sets for each job; once started
// it confines itself (`confine_worker`) before it reads any input. A pool keeps
// workers between jobs, so that starting a process is not paid per job.
//
// A worker is not trusted: what it sends is framing for the caller to check, and
// every read and write waits only until a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/file.hpp"

namespace kelp::platform {

using Deadline = std::chrono::steady_clock::time_point;

// What a pool starts its workers as.
struct WorkerProgram {
  std::filesystem::path program;       // run as it is: no search through PATH
  std::vector<std::string> arguments;  // after the program's name
  // The worker's address space never exceeds this (nor kelp's own limit).
  std::uint64_t max_memory = 0;
  // What a worker writes first, once it is ready for jobs; a worker that writes
  // anything else, or nothing before the deadline, is not used.
  std::string greeting;
};

// Which idle worker a job gets: the one given back last, or the one that holds
// the most (or the least) address space. Jobs that need much memory go to the
// worker that holds it already, so that a worker holding little need not grow
// to the same size too.
enum class WorkerChoice { LastGivenBack, HoldingMost, HoldingLeast };

// One running worker. Its destructor kills it and waits for it, so no worker
// outlives its object and none is left a zombie.
class Worker {
 public:
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Writes all of `bytes` to the worker's standard input. Fails with "worker
  // ended", "worker timed out" or the operating-system error.
  [[nodiscard]] Result<void> send(Bytes bytes, Deadline deadline);

  // Fills `into` from the worker's standard output. Fails as `send` does.
  [[nodiscard]] Result<void> receive(std::span<std::uint8_t> into, Deadline deadline);

  // Limits the worker's address space to `bytes` from now on (at most the limit
  // it was started with), so that a job cannot take more than it was granted.
  // Builds with a sanitizer, whose runtime reserves terabytes of address space,
  // set no limit (and ThreadSanitizer's, which writes a file when it starts,
  // none on file sizes either). Fails with the operating-system error.
  [[nodiscard]] Result<void> limit_memory(std::uint64_t bytes);

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The address space the worker holds, as its kernel counts it; 0 when it
  // cannot be read.
  [[nodiscard]] std::uint64_t address_space() const;

  // Whether the worker has ended (it is then reaped).
  [[nodiscard]] bool ended();

  // Takes over the started worker `pid`, whose standard input and output are the
  // other end of `channel`, and whose address space is at most `max_memory`.
  Worker(pid_t pid, UniqueFd channel, std::uint64_t max_memory);

 private:
  pid_t pid_;
  bool reaped_ = false;
  UniqueFd channel_;  // non-blocking
  std::uint64_t max_memory_;
};

// Workers of one program, started when needed and kept for later jobs. Thread
// safe. Workers are started from a thread of the pool's own, which lives as long
// as the pool: a worker dies with the thread that started it.
class WorkerPool {
 public:
  explicit WorkerPool(WorkerProgram program);
  // Kills and reaps the idle workers. No lease may outlive the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A worker lent to one caller. Unless `keep` is called, the worker is killed
  // when the lease ends: a job that failed half-way leaves it in an unknown state.
  class Lease {
   public:
    Lease(WorkerPool& pool, std::unique_ptr<Worker> worker) : pool_(&pool), worker_(std::move(worker)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();

    Worker& operator*() const { return *worker_; }
    Worker* operator->() const { return worker_.get(); }
    // The job ended as the protocol expects: the worker serves the next one.
    void keep() { kept_ = true; }

   private:
    WorkerPool* pool_;
    std::unique_ptr<Worker> worker_;
    bool kept_ = false;
  };

  // An idle worker, the one `choice` names, or a new one when none is idle.
  // Fails with "starting {}" (the program) caused by the operating-system error,
  // or by "worker did not start" when the worker ended, timed out or greeted
  // wrongly.
  [[nodiscard]] Result<Lease> acquire(WorkerChoice choice = WorkerChoice::LastGivenBack);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  [[nodiscard]] Result<std::unique_ptr<Worker>> start_worker();
  void give_back(std::unique_ptr<Worker> worker);
};

// Of idle workers that hold `held` bytes of address space each, given back in
// that order (not empty), the one `choice` names; ties go to the one given back
// last.
[[nodiscard]] std::size_t chosen_worker(std::span<const std::uint64_t> held, WorkerChoice choice);

// ---- The worker's side ---------------------------------------------------------------

// Confines the calling process, a worker that has just started, for the rest of
// its life: no new descriptors, no core dump, and a system-call filter that
// allows memory management, threads, futexes, reading standard input, writing
// standard output and error, and exiting. Other calls fail with EPERM instead of
// killing the process, so that a sanitizer runtime degrades rather than dies
// (though UBSan, which checks a dynamic type by reading memory through a pipe,
// then reports the object as invalid: confined code makes no virtual calls of
// its own).
// Fails with the operating-system error when the filter cannot be installed.
[[nodiscard]] Result<void> confine_worker();

}  // namespace kelp::platform
