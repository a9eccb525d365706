#include "support/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <atomic>
#include <mutex>
#include <vector>

namespace kelp {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  return UniqueFd(fd);
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

FileStamp stamp_from(const struct stat& st) {
  const auto nanoseconds = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{.size = static_cast<std::uint64_t>(st.st_size),
                   .mtime_ns = nanoseconds(st.st_mtim),
                   .ctime_ns = nanoseconds(st.st_ctim)};
}

Result<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return stamp_from(st);
}

namespace {

// Repeats `transfer(done)`, a read or write of the rest after `done` bytes, until
// `size` bytes have moved; interrupted calls are retried. A call that moves nothing
// fails with `short_message`.
template <class Transfer>
Result<void> transfer_all(std::size_t size, const char* short_message, const Transfer& transfer) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = transfer(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(short_message);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

constexpr const char* SHORT_WRITE = "failed to write whole buffer";

}  // namespace

Result<void> read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  return transfer_all(out.size(), "unexpected end of file", [&](std::size_t done) {
    return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<void> write_all_at(int fd, Bytes bytes, std::uint64_t offset) {
  return transfer_all(bytes.size(), SHORT_WRITE, [&](std::size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<void> write_all_at(int fd, std::span<const Bytes> parts, std::uint64_t offset) {
  std::size_t total = 0;
  for (const Bytes part : parts) total += part.size();
  std::vector<iovec> pending;
  return transfer_all(total, SHORT_WRITE, [&](std::size_t done) {
    pending.clear();
    std::size_t skip = done;
    for (const Bytes part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      pending.push_back({const_cast<std::uint8_t*>(part.data() + skip), part.size() - skip});
      skip = 0;
      if (pending.size() == IOV_MAX) break;
    }
    return ::pwritev(fd, pending.data(), static_cast<int>(pending.size()), static_cast<off_t>(offset + done));
  });
}

Result<void> write_all(int fd, Bytes bytes) {
  return transfer_all(bytes.size(), SHORT_WRITE,
                      [&](std::size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); });
}

Result<std::string> read_to_end(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// Sequentially read mappings up to this size are populated when they are made.
constexpr std::uint64_t POPULATE_MAX_BYTES = 1u << 20;

// The guarded ranges, read by the SIGBUS handler: only lock-free atomics here.
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> hit{false};
};
// Enough for the input mappings a create run keeps open as delta sources (30,000)
// and the few a command holds besides.
constexpr int GUARD_SLOTS = 32768;
std::array<GuardSlot, GUARD_SLOTS> guard_slots;
// Slots at or above this mark have never been used; the handler looks below it.
std::atomic<int> guard_slots_touched{0};
std::mutex guard_mutex;                   // serialises claiming and releasing slots
std::vector<int> released_guard_slots;  // under guard_mutex

void on_bus_error(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const int touched = guard_slots_touched.load();
  for (int i = 0; i < touched; ++i) {
    GuardSlot& slot = guard_slots[i];
    if (address >= slot.begin.load() && address < slot.end.load()) {
      // Put a page of zeros where the file has vanished; the faulting read then
      // retries and succeeds.
      const auto page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
      if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
        slot.hit.store(true);
        return;
      }
    }
  }
  // Not a guarded mapping: let the default action end the process as it would have.
  ::signal(SIGBUS, SIG_DFL);
}

void install_bus_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
}

int claim_guard_slot(const std::uint8_t* data, std::size_t size) {
  install_bus_handler();
  std::lock_guard lock(guard_mutex);
  int i = -1;
  if (!released_guard_slots.empty()) {
    i = released_guard_slots.back();
    released_guard_slots.pop_back();
  } else if (guard_slots_touched.load() < GUARD_SLOTS) {
    i = guard_slots_touched.load();
  } else {
    return -1;
  }
  GuardSlot& slot = guard_slots[i];
  slot.hit.store(false);
  slot.begin.store(reinterpret_cast<std::uintptr_t>(data));
  slot.end.store(reinterpret_cast<std::uintptr_t>(data) + size);
  // The slot is complete before the handler can see it.
  if (i == guard_slots_touched.load()) guard_slots_touched.store(i + 1);
  return i;
}

void release_guard_slot(int i) {
  std::lock_guard lock(guard_mutex);
  guard_slots[i].begin.store(0);
  guard_slots[i].end.store(0);
  released_guard_slots.push_back(i);
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_slot_(std::exchange(other.guard_slot_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_slot_ = std::exchange(other.guard_slot_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (guard_slot_ >= 0) release_guard_slot(guard_slot_);
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  guard_slot_ = -1;
}

void MappedFile::release_all(std::span<MappedFile> mappings) {
  const auto page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;  // [begin, end), whole pages
  for (MappedFile& mapping : mappings) {
    if (mapping.data_ == nullptr) continue;
    if (mapping.guard_slot_ >= 0) release_guard_slot(mapping.guard_slot_);
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping.data_);
    ranges.emplace_back(begin, begin + (mapping.size_ + page_size - 1) / page_size * page_size);
    mapping.data_ = nullptr;
    mapping.size_ = 0;
    mapping.guard_slot_ = -1;
  }
  std::ranges::sort(ranges);
  // Mappings never overlap, so a run whose ends meet holds nothing but them.
  for (std::size_t i = 0; i < ranges.size();) {
    const std::uintptr_t begin = ranges[i].first;
    std::uintptr_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first == end; ++i) end = ranges[i].second;
    ::munmap(reinterpret_cast<void*>(begin), end - begin);
  }
}

bool MappedFile::truncated() const { return guard_slot_ >= 0 && guard_slots[guard_slot_].hit.load(); }

Result<MappedFile> MappedFile::map(int fd, std::uint64_t length, Access access, Guard guard) {
  MappedFile mapped;
  if (length == 0) return mapped;
  if (length > SIZE_MAX) return fail(os_error(EFBIG));
  // A small file read from start to end is mapped with all its pages at once: one
  // call instead of a page fault per 64 KiB, which on trees of many small files
  // costs more than reading them. Larger ones are left to the kernel's read-ahead.
  const bool populate = access == Access::Sequential && length <= POPULATE_MAX_BYTES;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0),
                   fd, 0);
  if (p == MAP_FAILED) return fail(last_os_error());
  mapped.data_ = static_cast<const std::uint8_t*>(p);
  mapped.size_ = static_cast<std::size_t>(length);
  if (access == Access::Sequential && !populate) ::madvise(p, mapped.size_, MADV_SEQUENTIAL);
  if (guard == Guard::Truncation) mapped.guard_slot_ = claim_guard_slot(mapped.data_, mapped.size_);
  return mapped;
}

}  // namespace kelp
