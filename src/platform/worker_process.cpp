#include "platform/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace kelp::platform {
namespace {

constexpr const char* WORKER_ENDED = "worker ended";
constexpr const char* WORKER_TIMED_OUT = "worker timed out";

// A new worker has this long to greet: starting a program is quick, but the
// sanitizer builds start slowly on a busy machine.
constexpr std::chrono::seconds GREETING_TIME{30};

// A worker's socket buffers this much each way, so that a large job crosses in
// few system calls (the system may allow less, which only costs time).
constexpr int CHANNEL_BYTES = 1 << 20;

// The sanitizer runtimes reserve terabytes of address space when they start, and
// ThreadSanitizer's writes a file of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool LIMIT_ADDRESS_SPACE = false;
#else
constexpr bool LIMIT_ADDRESS_SPACE = true;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool FORBID_FILES = false;
#else
constexpr bool FORBID_FILES = true;
#endif

// Descriptors as the new worker gets them.
constexpr int CHILD_STATUS_FD = 3;  // until the program starts: where a failed exec reports errno

// Waits until `fd` is ready for `events` (or in error, which the following read or
// write reports), or fails at the deadline.
Result<void> wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(WORKER_TIMED_OUT);
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return fail(last_os_error());
  }
}

// Two connected ends, closed on exec.
struct Channel {
  UniqueFd ours;
  UniqueFd theirs;
};

Result<Channel> make_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(last_os_error());
  Channel channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &CHANNEL_BYTES, sizeof CHANNEL_BYTES);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &CHANNEL_BYTES, sizeof CHANNEL_BYTES);
  }
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return fail(last_os_error());
  return channel;
}

// Everything the new process needs between fork and exec, made before the fork:
// a forked copy of a threaded process may only make system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  int channel;  // becomes standard input and output
  int status;   // a failed exec writes errno here
  pid_t parent;
  rlim_t max_memory;
};

void set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  ::setrlimit(resource, &limit);
}

[[noreturn]] void report_and_exit(int status_fd) {
  const int error = errno;
  (void)!::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

// The forked child: its descriptors, its death with the thread that started it, no
// new privileges, its limits, then the program.
[[noreturn]] void become_worker(const ChildPlan& plan) {
  // Moved above the standard descriptors first, in case one of them was closed and
  // the channel took its number.
  const int channel = ::fcntl(plan.channel, F_DUPFD, CHILD_STATUS_FD + 1);
  const int status = ::fcntl(plan.status, F_DUPFD, CHILD_STATUS_FD + 1);
  const int opened = ::open("/dev/null", O_WRONLY);
  const int null = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD, CHILD_STATUS_FD + 1);
  if (channel < 0 || status < 0 || null < 0) report_and_exit(plan.status);
  if (::dup2(channel, STDIN_FILENO) < 0 || ::dup2(channel, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0 ||
      ::dup2(status, CHILD_STATUS_FD) < 0 || ::fcntl(CHILD_STATUS_FD, F_SETFD, FD_CLOEXEC) < 0) {
    report_and_exit(status);
  }
  if (::close_range(CHILD_STATUS_FD + 1, ~0U, 0) != 0) report_and_exit(CHILD_STATUS_FD);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parent may have ended before the death signal was asked for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) report_and_exit(CHILD_STATUS_FD);
  set_limit(RLIMIT_CORE, 0);
  if (FORBID_FILES) set_limit(RLIMIT_FSIZE, 0);
  if (LIMIT_ADDRESS_SPACE) set_limit(RLIMIT_AS, plan.max_memory);
  ::execve(plan.program, plan.argv, environ);
  report_and_exit(CHILD_STATUS_FD);
}

// The address-space limit of a new worker: the program's, within kelp's own.
rlim_t worker_memory_cap(std::uint64_t wanted) {
  rlimit own{};
  if (::getrlimit(RLIMIT_AS, &own) != 0) return static_cast<rlim_t>(wanted);
  return std::min<rlim_t>(own.rlim_max, static_cast<rlim_t>(wanted));
}

// The errno that the new process reported, or 0 once it runs the program (the
// status pipe closed on exec).
Result<int> exec_status(int fd) {
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &error, sizeof error);
    if (n == 0) return 0;
    if (n == static_cast<ssize_t>(sizeof error)) return error;
    if (n < 0 && errno == EINTR) continue;
    return fail(n < 0 ? last_os_error() : Error("short exec status"));
  }
}

}  // namespace

Worker::Worker(pid_t pid, UniqueFd channel, std::uint64_t max_memory)
    : pid_(pid), channel_(std::move(channel)), max_memory_(max_memory) {}

Worker::~Worker() {
  channel_.reset();
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool Worker::ended() {
  if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

Result<void> Worker::send(Bytes bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(channel_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return fail(WORKER_ENDED);
    } else if (n < 0 && errno == EAGAIN) {
      KELP_TRY(wait_for(channel_.get(), POLLOUT, deadline));
    } else if (n < 0 && errno != EINTR) {
      return fail(last_os_error());
    }
  }
  return {};
}

Result<void> Worker::receive(std::span<std::uint8_t> into, Deadline deadline) {
  while (!into.empty()) {
    const ssize_t n = ::read(channel_.get(), into.data(), into.size());
    if (n > 0) {
      into = into.subspan(static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return fail(WORKER_ENDED);
    } else if (errno == EAGAIN) {
      KELP_TRY(wait_for(channel_.get(), POLLIN, deadline));
    } else if (errno != EINTR) {
      return fail(last_os_error());
    }
  }
  return {};
}

std::uint64_t Worker::address_space() const {
  const std::string path = "/proc/" + std::to_string(pid_) + "/statm";
  std::FILE* statm = std::fopen(path.c_str(), "re");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

std::size_t chosen_worker(std::span<const std::uint64_t> held, WorkerChoice choice) {
  std::size_t chosen = held.size() - 1;
  if (choice == WorkerChoice::LastGivenBack) return chosen;
  for (std::size_t i = held.size() - 1; i-- > 0;) {
    if (choice == WorkerChoice::HoldingMost ? held[i] > held[chosen] : held[i] < held[chosen]) chosen = i;
  }
  return chosen;
}

Result<void> Worker::limit_memory(std::uint64_t bytes) {
  if (!LIMIT_ADDRESS_SPACE) return {};
  const rlimit limit{static_cast<rlim_t>(std::min(bytes, max_memory_)), static_cast<rlim_t>(max_memory_)};
  if (::prlimit(pid_, RLIMIT_AS, &limit, nullptr) != 0) return fail(last_os_error());
  return {};
}

// The pool's state, and the thread that starts its workers: a worker gets the
// death signal when the thread that forked it ends, so that thread must live as
// long as the pool, not as long as some worker thread of kelp's that asked first.
struct WorkerPool::Shared {
  WorkerProgram program;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Worker>> idle;
  // Requests to start a worker, answered by `starter`.
  struct StartRequest {
    std::optional<Result<std::unique_ptr<Worker>>> result;
  };
  std::deque<StartRequest*> requests;
  bool stopping = false;
  std::thread starter;
};

WorkerPool::WorkerPool(WorkerProgram program) : shared_(std::make_unique<Shared>()) {
  shared_->program = std::move(program);
}

WorkerPool::~WorkerPool() {
  {
    const std::scoped_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->idle.clear();
  }
  shared_->changed.notify_all();
  if (shared_->starter.joinable()) shared_->starter.join();
}

WorkerPool::Lease::~Lease() {
  if (worker_ && kept_) pool_->give_back(std::move(worker_));
}

void WorkerPool::give_back(std::unique_ptr<Worker> worker) {
  const std::scoped_lock lock(shared_->mutex);
  shared_->idle.push_back(std::move(worker));
}

Result<std::unique_ptr<Worker>> WorkerPool::start_worker() {
  const WorkerProgram& program = shared_->program;
  std::vector<std::string> strings = {program.program.string()};
  strings.insert(strings.end(), program.arguments.begin(), program.arguments.end());
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  Channel channel = KELP_TRY(make_channel());
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) return fail(last_os_error());
  const UniqueFd status_read(status_fds[0]);
  UniqueFd status_write(status_fds[1]);
  const rlim_t max_memory = worker_memory_cap(program.max_memory);
  const ChildPlan plan{.program = strings.front().c_str(), .argv = argv.data(), .channel = channel.theirs.get(),
                       .status = status_write.get(), .parent = ::getpid(), .max_memory = max_memory};
  const pid_t pid = ::fork();
  if (pid < 0) return fail(last_os_error());
  if (pid == 0) become_worker(plan);
  channel.theirs.reset();
  status_write.reset();
  auto worker = std::make_unique<Worker>(pid, std::move(channel.ours), max_memory);
  const int error = KELP_TRY(exec_status(status_read.get()));
  if (error != 0) return fail(os_error(error));
  return worker;
}

Result<WorkerPool::Lease> WorkerPool::acquire(WorkerChoice choice) {
  Shared& shared = *shared_;
  Shared::StartRequest request;
  {
    std::unique_lock lock(shared.mutex);
    std::erase_if(shared.idle, [](const std::unique_ptr<Worker>& worker) { return worker->ended(); });
    if (!shared.idle.empty()) {
      std::vector<std::uint64_t> held;
      if (choice != WorkerChoice::LastGivenBack) {
        for (const auto& worker : shared.idle) held.push_back(worker->address_space());
      } else {
        held.resize(shared.idle.size());
      }
      const std::size_t chosen = chosen_worker(held, choice);
      std::unique_ptr<Worker> worker = std::move(shared.idle[chosen]);
      shared.idle.erase(shared.idle.begin() + static_cast<std::ptrdiff_t>(chosen));
      return Lease(*this, std::move(worker));
    }
    if (!shared.starter.joinable()) {
      shared.starter = std::thread([this] {
        Shared& own = *shared_;
        std::unique_lock starter_lock(own.mutex);
        for (;;) {
          own.changed.wait(starter_lock, [&] { return own.stopping || !own.requests.empty(); });
          if (own.stopping) return;
          Shared::StartRequest* next = own.requests.front();
          own.requests.pop_front();
          starter_lock.unlock();
          auto started = catching([&] { return start_worker(); });
          starter_lock.lock();
          next->result.emplace(std::move(started));
          own.changed.notify_all();
        }
      });
    }
    shared.requests.push_back(&request);
    shared.changed.notify_all();
    shared.changed.wait(lock, [&] { return request.result.has_value(); });
  }
  const auto context = [&] { return "starting " + shared.program.program.string(); };
  std::unique_ptr<Worker> worker = KELP_TRY(std::move(*request.result).with_context(context));
  const std::string& greeting = shared.program.greeting;
  std::string said(greeting.size(), '\0');
  const auto greeted = worker->receive({reinterpret_cast<std::uint8_t*>(said.data()), said.size()},
                                       std::chrono::steady_clock::now() + GREETING_TIME);
  if (!greeted || said != greeting) return fail(Error(context()).caused_by(Error("worker did not start")));
  return Lease(*this, std::move(worker));
}

// ---- The worker's side ---------------------------------------------------------------

namespace {

struct FilterDeleter {
  void operator()(void* filter) const { seccomp_release(filter); }
};

Result<void> check_seccomp(int result) {
  if (result < 0) return fail(os_error(-result));
  return {};
}

// A condition on argument `arg` of a system call: `(value & mask) == expected`.
scmp_arg_cmp masked(unsigned arg, scmp_datum_t mask, scmp_datum_t expected) {
  return {.arg = arg, .op = SCMP_CMP_MASKED_EQ, .datum_a = mask, .datum_b = expected};
}

scmp_arg_cmp equal(unsigned arg, scmp_datum_t value) {
  return {.arg = arg, .op = SCMP_CMP_EQ, .datum_a = value, .datum_b = 0};
}

// The system calls a confined worker makes, each allowed under its conditions:
// memory that is never executable, threads but no processes, its own channel,
// and signals only to itself (abort).
Result<void> allow_worker_calls(scmp_filter_ctx filter) {
  const auto allow = [&](int call, auto... conditions) {
    return check_seccomp(seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...));
  };
  for (const int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise), SCMP_SYS(futex),
                         SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
                         SCMP_SYS(sched_getaffinity), SCMP_SYS(getpid), SCMP_SYS(gettid),
                         SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                         SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(close),
                         SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    KELP_TRY(allow(call));
  }
  const scmp_arg_cmp not_executable = masked(2, PROT_EXEC, 0);
  KELP_TRY(allow(SCMP_SYS(mmap), not_executable));
  KELP_TRY(allow(SCMP_SYS(mprotect), not_executable));
  KELP_TRY(allow(SCMP_SYS(clone), masked(0, CLONE_THREAD, CLONE_THREAD)));
  KELP_TRY(allow(SCMP_SYS(read), equal(0, STDIN_FILENO)));
  KELP_TRY(allow(SCMP_SYS(write), equal(0, STDOUT_FILENO)));
  KELP_TRY(allow(SCMP_SYS(write), equal(0, STDERR_FILENO)));
  KELP_TRY(allow(SCMP_SYS(tgkill), equal(0, static_cast<scmp_datum_t>(::getpid()))));
  // The C library starts threads with clone3 when it can, and with clone when the
  // kernel says it has no clone3; clone3's flags lie in memory that a filter
  // cannot read.
  return check_seccomp(seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0));
}

}  // namespace

Result<void> confine_worker() {
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return fail(last_os_error());
  const rlimit no_more_files{STDERR_FILENO + 1, STDERR_FILENO + 1};
  if (::setrlimit(RLIMIT_NOFILE, &no_more_files) != 0) return fail(last_os_error());
  const std::unique_ptr<void, FilterDeleter> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return fail(os_error(ENOMEM));
  KELP_TRY(allow_worker_calls(filter.get()));
  return check_seccomp(seccomp_load(filter.get()));
}

}  // namespace kelp::platform
