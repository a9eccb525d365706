// Memory for byte buffers: large ones are anonymous mappings aligned to, and sized
// in, whole huge pages, which the kernel is asked to back with huge pages. Freed
// large buffers are kept for reuse up to a limit: the kernel zeroes every page it
// hands out, which for decoded packs costs as much as decoding them, while a
// recycled buffer is ready at once.

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <type_traits>
#include <mutex>
#include <new>

#include "support/bytes.hpp"

namespace kelp::detail {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Freed mappings kept for reuse hold at most this many bytes in all.
constexpr std::size_t RECYCLE_LIMIT = std::size_t{256} << 20;

bool is_large(std::size_t n) { return n >= HUGE_PAGE; }

std::size_t whole_huge_pages(std::size_t n) { return (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

// A mapping of `size` bytes (a multiple of the page size) that starts on a huge
// page, so that the kernel can back each whole 2 MiB of it with a huge page.
void* map_aligned(std::size_t size) {
  // Mapped with a huge page to spare, then trimmed to an aligned range.
  const std::size_t mapped = size + HUGE_PAGE;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (aligned != start) ::munmap(p, aligned - start);
  const std::size_t after = mapped - (aligned - start) - size;
  if (after != 0) ::munmap(reinterpret_cast<void*>(aligned + size), after);
  // Only a hint: without huge pages the memory works the same.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void* map_huge_pages(std::size_t n) { return map_aligned(whole_huge_pages(n)); }

// Tables end in small pages rather than in a huge page that they fill only in part:
// a map of many shards would waste up to 2 MiB in each.
constexpr std::size_t PAGE = 4096;
// Tables from this size on are mapped: freed in the heap, the old copies of growing
// tables would leave holes there that stay resident.
constexpr std::size_t MAPPED_TABLE = std::size_t{64} << 10;
std::size_t whole_pages(std::size_t n) { return (n + PAGE - 1) / PAGE * PAGE; }

// Freed mappings by size, for reuse by a buffer of exactly that many huge pages.
// Trivially destructible, so that buffers freed by other static objects' destructors
// at exit still find it.
class Recycler {
 public:
  void* take(std::size_t size) {
    const std::scoped_lock lock(mutex_);
    for (Slot& slot : slots_) {
      if (slot.size == size) {
        kept_ -= size;
        slot.size = 0;
        return slot.p;
      }
    }
    return nullptr;
  }

  // Whether `p` (a mapping of `size` bytes) is kept; otherwise the caller unmaps it.
  bool keep(void* p, std::size_t size) {
    const std::scoped_lock lock(mutex_);
    if (kept_ + size > RECYCLE_LIMIT) return false;
    for (Slot& slot : slots_) {
      if (slot.size == 0) {
        slot = {size, p};
        kept_ += size;
        return true;
      }
    }
    return false;
  }

 private:
  struct Slot {
    std::size_t size = 0;  // 0: empty
    void* p = nullptr;
  };

  std::mutex mutex_;
  std::array<Slot, RECYCLE_LIMIT / HUGE_PAGE> slots_{};
  std::size_t kept_ = 0;
};

static_assert(std::is_trivially_destructible_v<Recycler>);

Recycler recycler;

}  // namespace

void* allocate_buffer(std::size_t n) {
  if (!is_large(n)) return ::operator new(n);
  if (void* p = recycler.take(whole_huge_pages(n))) return p;
  return map_huge_pages(n);
}

void free_buffer(void* p, std::size_t n) noexcept {
  if (!is_large(n)) {
    ::operator delete(p);
    return;
  }
  const std::size_t size = whole_huge_pages(n);
  if (!recycler.keep(p, size)) ::munmap(p, size);
}

void* allocate_table(std::size_t n) { return n >= MAPPED_TABLE ? map_aligned(whole_pages(n)) : ::operator new(n); }

void free_table(void* p, std::size_t n) noexcept {
  if (n >= MAPPED_TABLE) {
    ::munmap(p, whole_pages(n));
  } else {
    ::operator delete(p);
  }
}

}  // namespace kelp::detail
