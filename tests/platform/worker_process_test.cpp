// Worker processes: a pool starts system programs as workers and talks to them
// over their standard input and output, keeps the ones whose job went well,
// kills the others, and never leaves one behind; workers start confined, and a
// worker confines itself further before it takes input.
#include "platform/worker_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.hpp"

namespace kelp::platform {
namespace {

using std::chrono::steady_clock;

Deadline in_seconds(int seconds) { return steady_clock::now() + std::chrono::seconds(seconds); }

WorkerProgram shell_worker(const std::string& script, std::string greeting = {}) {
  return {.program = "/bin/sh", .arguments = {"-c", script}, .max_memory = 1ull << 40,
          .greeting = std::move(greeting)};
}

// The text a worker writes, `length` bytes of it.
Result<std::string> receive_text(Worker& worker, std::size_t length, Deadline deadline = in_seconds(10)) {
  std::string text(length, '\0');
  KELP_TRY(worker.receive({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, deadline));
  return text;
}

// Whether process `pid` is gone or a zombie of someone else's (a worker that is
// not our child any more).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string number, name, state;
  return !(stat >> number >> name >> state) || state == "Z";
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && !has_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return has_ended(pid);
}

TEST(WorkerPool, AJobGetsTheIdleWorkerItAsksFor) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> held;
    WorkerChoice choice;
    std::size_t chosen;
  };
  const Case cases[] = {
      {"one worker", {100}, WorkerChoice::HoldingLeast, 0},
      {"the one given back last", {300, 900, 200}, WorkerChoice::LastGivenBack, 2},
      {"the one holding most", {300, 900, 200}, WorkerChoice::HoldingMost, 1},
      {"the one holding least", {300, 200, 900}, WorkerChoice::HoldingLeast, 1},
      {"ties go to the one given back last", {400, 100, 400}, WorkerChoice::HoldingMost, 2},
      {"of the least too", {100, 400, 100}, WorkerChoice::HoldingLeast, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen_worker(c.held, c.choice), c.chosen) << c.name;
}

TEST(WorkerPool, KeptWorkersServeAgainAndOthersAreKilled) {
  WorkerPool pool({.program = "/bin/cat", .max_memory = 1ull << 40});
  pid_t first = 0;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    first = (*lease)->pid();
    ASSERT_TRUE((*lease)->send(as_bytes("echo"), in_seconds(10)));
    EXPECT_EQ(receive_text(**lease, 4).value_or("?"), "echo");
    lease->keep();
  }
  pid_t second = 0;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->pid(), first) << "a kept worker serves the next job";
    // Two callers at once get two workers.
    auto other = pool.acquire();
    ASSERT_TRUE(other);
    second = (*other)->pid();
    EXPECT_NE(second, first);
  }
  EXPECT_TRUE(has_ended(first)) << "a worker whose lease ends without keep() is killed and reaped";
  EXPECT_TRUE(has_ended(second));
  auto fresh = pool.acquire();
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->pid(), first);
}

TEST(WorkerPool, TheLastWorkersDieWithThePool) {
  pid_t idle = 0;
  {
    WorkerPool pool({.program = "/bin/cat", .max_memory = 1ull << 40});
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    idle = (*lease)->pid();
    lease->keep();
  }
  EXPECT_TRUE(has_ended(idle));
}

TEST(WorkerPool, AWorkerThatEndsOrHangsIsAnError) {
  WorkerPool ending(shell_worker("exit 0"));
  auto lease = ending.acquire();
  ASSERT_TRUE(lease);
  const auto received = receive_text(**lease, 1);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message(), "worker ended");
  // Sending to it fails too, without a SIGPIPE, once the kernel knows it ended.
  ASSERT_TRUE(ends_soon((*lease)->pid()));
  const ByteVector block(1 << 22, 0);
  const auto sent = (*lease)->send(block, in_seconds(10));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "worker ended");

  WorkerPool hanging(shell_worker("exec sleep 60"));
  auto sleeper = hanging.acquire();
  ASSERT_TRUE(sleeper);
  const auto started = steady_clock::now();
  const auto timed_out = receive_text(**sleeper, 1, steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "worker timed out");
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
  // It takes nothing, so what is sent stays in the socket until that is full.
  const ByteVector big(64 << 20, 0);
  const auto stuck = (*sleeper)->send(big, steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "worker timed out");
}

TEST(WorkerPool, AWorkerMustStartAndGreet) {
  const testing::TempDir dir;
  const auto text_file = dir / "text";
  testing::write_file(text_file, "not a program");
  struct Case {
    const char* name;
    WorkerProgram program;
    const char* error;  // empty: it starts
  };
  const Case cases[] = {
      {"greets", shell_worker("printf 'ready\\n'; exec cat", "ready\n"), ""},
      {"greets wrongly", shell_worker("printf 'hello\\n'; exec cat", "ready\n"), "worker did not start"},
      {"ends before greeting", shell_worker("exit 3", "ready\n"), "worker did not start"},
      {"no such program", {.program = "/nonexistent/worker", .max_memory = 1ull << 40},
       "No such file or directory (os error 2)"},
      {"not a program", {.program = text_file, .max_memory = 1ull << 40}, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    WorkerPool pool(c.program);
    auto lease = pool.acquire();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(lease) << c.name << ": " << lease.error().message();
      continue;
    }
    ASSERT_FALSE(lease) << c.name;
    EXPECT_EQ(lease.error().message(), "starting " + c.program.program.string()) << c.name;
    ASSERT_EQ(lease.error().causes().size(), 1u) << c.name;
    EXPECT_EQ(lease.error().causes()[0], c.error) << c.name;
  }
}

// A worker has its standard input and output on kelp's channel, standard error on
// /dev/null, no other descriptor, no new privileges, no files or core dumps, and
// the memory kelp grants it.
TEST(WorkerPool, WorkersStartConfined) {
  WorkerPool pool(shell_worker(
      "for fd in $(ls /proc/$$/fd); do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; echo; "
      "readlink /proc/$$/fd/2; ulimit -f; ulimit -c; grep NoNewPrivs /proc/$$/status; read line; ulimit -v"));
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
#if defined(__SANITIZE_THREAD__)
  const std::string files = "unlimited";  // ThreadSanitizer writes a file when it starts
#else
  const std::string files = "0";
#endif
  const std::string expected = "0 1 2 \n/dev/null\n" + files + "\n0\nNoNewPrivs:\t1\n";
  EXPECT_EQ(receive_text(**lease, expected.size()).value_or("?"), expected);
  ASSERT_TRUE((*lease)->limit_memory(256 << 20));
  ASSERT_TRUE((*lease)->send(as_bytes("go\n"), in_seconds(10)));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_EQ(receive_text(**lease, 10).value_or("?"), "unlimited\n") << "sanitizer builds set no limit";
#else
  EXPECT_EQ(receive_text(**lease, 7).value_or("?"), "262144\n");
#endif
}

// A worker dies with the process that started it, even when that process ends
// without destroying its pool (killed, say).
TEST(WorkerPool, WorkersDieWithKelp) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t kelp = ::fork();
  ASSERT_GE(kelp, 0);
  if (kelp == 0) {
    static WorkerPool pool({.program = "/bin/cat", .max_memory = 1ull << 40});
    auto lease = pool.acquire();
    const pid_t worker = lease ? (*lease)->pid() : 0;
    (void)!::write(report[1], &worker, sizeof worker);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t worker = 0;
  ASSERT_EQ(::read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(report[0]);
  ::waitpid(kelp, nullptr, 0);
  ASSERT_GT(worker, 0);
  EXPECT_TRUE(ends_soon(worker));
}

// What a confined worker may still do, and what it may not: a child of this test
// confines itself and reports each check in a bit of its exit status.
TEST(ConfineWorker, AllowsComputingOnlyAndRefusesTheRest) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!confine_worker()) ::_exit(255);
    int failed = 0;
    // A thread of the C library's own: UBSan checks the dynamic type of a
    // std::thread's state through a pipe, which a confined process cannot open.
    int counted = 0;
    pthread_t thread{};
    const auto count = [](void* counter) -> void* {
      *static_cast<int*>(counter) = 1;
      return nullptr;
    };
    if (::pthread_create(&thread, nullptr, count, &counted) != 0 || ::pthread_join(thread, nullptr) != 0 ||
        counted != 1) {
      failed |= 1;
    }
    std::vector<char> memory(64 << 20, 1);
    if (memory[12345] != 1) failed |= 2;
    if (::open("/etc/hostname", O_RDONLY) >= 0 || errno != EPERM) failed |= 4;
    if (::fork() >= 0 || errno != EPERM) failed |= 8;
    void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code != MAP_FAILED || errno != EPERM) failed |= 16;
    if (::write(STDERR_FILENO, "", 0) != 0) failed |= 32;
    if (::kill(1, 0) == 0 || errno != EPERM) failed |= 64;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of the checks that failed";
}

}  // namespace
}  // namespace kelp::platform
