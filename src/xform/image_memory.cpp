#include "xform/image_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELP_POOLS_IMAGE_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KELP_POOLS_IMAGE_MEMORY 0
#endif
#endif
#ifndef KELP_POOLS_IMAGE_MEMORY
#define KELP_POOLS_IMAGE_MEMORY 1
#endif

// The C library's allocator, which serves whatever the pool does not.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace kelp::xform {
namespace {

// Mappings are made in steps of this many bytes, so that blocks of nearly the
// same size fit each other's mappings.
constexpr std::size_t MAPPING_STEP = std::size_t{64} << 10;
// The most large blocks mapped at once; beyond, blocks come from the C library.
constexpr std::size_t MAX_BLOCKS = 4096;

struct Block {
  std::uint8_t* base = nullptr;  // of the mapping, which the caller gets
  std::size_t length = 0;        // of the mapping
  std::size_t size = 0;          // asked for: the bytes the caller may see
  bool in_use = false;
};

// Every member is constant-initialised: malloc is called before any constructor.
struct Pool {
  std::mutex mutex;
  Block blocks[MAX_BLOCKS];
  std::size_t slots = 0;  // entries [0, slots) were ever used
  std::size_t in_use = 0;
  std::size_t kept = 0;
};

constinit Pool pool;
constinit std::atomic<bool> pooling{false};
// Every mapping the pool made lies in [lowest, highest): a block outside is the
// C library's without a look at the table.
constinit std::atomic<std::uintptr_t> lowest{UINTPTR_MAX};
constinit std::atomic<std::uintptr_t> highest{0};

// Call with the pool locked.
Block* find_block(const void* address) {
  for (std::size_t i = 0; i < pool.slots; ++i) {
    if (pool.blocks[i].base == address) return &pool.blocks[i];
  }
  return nullptr;
}

// Whether `address` may be a pooled block; a block of the C library that passes
// is told apart by the table.
bool maybe_pooled(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return at >= lowest.load(std::memory_order_relaxed) && at < highest.load(std::memory_order_relaxed);
}

void unmap(Block& block) {
  ::munmap(block.base, block.length);
  block = Block{};
}

void unmap_free_blocks() {
  for (std::size_t i = 0; i < pool.slots; ++i) {
    Block& block = pool.blocks[i];
    if (block.base != nullptr && !block.in_use) {
      pool.kept -= block.length;
      unmap(block);
    }
  }
}

// The free block for `length` bytes: the smallest that holds them, else the
// largest, which `grow` then enlarges; none when no block is free.
Block* best_free_block(std::size_t length) {
  Block* smallest_fitting = nullptr;
  Block* largest = nullptr;
  for (std::size_t i = 0; i < pool.slots; ++i) {
    Block& block = pool.blocks[i];
    if (block.base == nullptr || block.in_use) continue;
    if (block.length >= length && (smallest_fitting == nullptr || block.length < smallest_fitting->length)) {
      smallest_fitting = &block;
    }
    if (largest == nullptr || block.length > largest->length) largest = &block;
  }
  return smallest_fitting != nullptr ? smallest_fitting : largest;
}

Block* empty_slot() {
  for (std::size_t i = 0; i < pool.slots; ++i) {
    if (pool.blocks[i].base == nullptr) return &pool.blocks[i];
  }
  return pool.slots < MAX_BLOCKS ? &pool.blocks[pool.slots++] : nullptr;
}

void* map_anonymous(std::size_t length) {
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

void note_mapping(const void* mapped, std::size_t length) {
  const auto at = reinterpret_cast<std::uintptr_t>(mapped);
  if (at < lowest.load(std::memory_order_relaxed)) lowest.store(at, std::memory_order_relaxed);
  if (at + length > highest.load(std::memory_order_relaxed)) highest.store(at + length, std::memory_order_relaxed);
}

// A new mapping for `slot`; when the address space is exhausted, the free blocks
// make room first. Mappings are not marked for transparent huge pages: on a
// machine whose memory is full of page cache, as a busy one's is, the kernel
// then compacts and reclaims memory in the faulting thread, which cost a create
// run of photos more kernel time (436 compaction stalls, 572 reclaim stalls) than
// the 4 KiB faults it saves.
bool map_block(Block& slot, std::size_t length) {
  void* mapped = map_anonymous(length);
  if (mapped == nullptr) {
    unmap_free_blocks();
    mapped = map_anonymous(length);
    if (mapped == nullptr) return false;
  }
  note_mapping(mapped, length);
  slot.base = static_cast<std::uint8_t*>(mapped);
  slot.length = length;
  return true;
}

// Enlarges the free block to `length` bytes, keeping its pages, which are
// faulted in already; false when the system would not.
bool grow(Block& block, std::size_t length) {
  void* moved = ::mremap(block.base, block.length, length, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return false;
  note_mapping(moved, length);
  block.base = static_cast<std::uint8_t*>(moved);
  block.length = length;
  return true;
}

enum class Outcome { Served, NotPooled, OutOfMemory };

struct Served {
  void* block = nullptr;
  Outcome outcome = Outcome::NotPooled;
};

// A pooled block of `size` bytes, zero when `zero` is set. A kept block is
// handed out as malloc hands out any memory, uninitialised: libjxl writes what it
// reads, and clearing blocks that it fills only in part would fault in the pages
// it leaves alone.
Served pooled_allocate(std::size_t size, bool zero) {
  if (size > SIZE_MAX - MAPPING_STEP) return {nullptr, Outcome::OutOfMemory};
  const std::size_t length = (size + MAPPING_STEP - 1) / MAPPING_STEP * MAPPING_STEP;
  const std::scoped_lock lock(pool.mutex);
  Block* block = best_free_block(length);
  if (block != nullptr && block->length < length) {
    const std::size_t old_length = block->length;
    if (grow(*block, length)) {
      pool.kept += length - old_length;
    } else {
      block = nullptr;
    }
  }
  if (block != nullptr) {
    pool.kept -= block->length;
    if (zero) std::memset(block->base, 0, size);
  } else {
    block = empty_slot();
    if (block == nullptr) return {nullptr, Outcome::NotPooled};
    if (!map_block(*block, length)) return {nullptr, Outcome::OutOfMemory};
  }
  block->in_use = true;
  block->size = size;
  pool.in_use += block->length;
  return {block->base, Outcome::Served};
}

void* allocate(std::size_t size, bool zero) {
  if (size >= LARGE_BLOCK && pooling.load(std::memory_order_relaxed)) {
    const Served served = pooled_allocate(size, zero);
    if (served.outcome == Outcome::Served) return served.block;
    if (served.outcome == Outcome::OutOfMemory) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  void* block = zero ? __libc_calloc(1, size) : __libc_malloc(size);
  if (block == nullptr && pooling.load(std::memory_order_relaxed)) {
    // The free blocks may hold the address space that the C library needs.
    {
      const std::scoped_lock lock(pool.mutex);
      unmap_free_blocks();
    }
    block = zero ? __libc_calloc(1, size) : __libc_malloc(size);
  }
  return block;
}

// Frees `address` when it is a pooled block.
bool pooled_free(void* address) {
  if (!maybe_pooled(address)) return false;
  const std::scoped_lock lock(pool.mutex);
  Block* block = find_block(address);
  if (block == nullptr) return false;
  block->in_use = false;
  pool.in_use -= block->length;
  pool.kept += block->length;
  return true;
}

void release(void* address) {
  if (address != nullptr && !pooled_free(address)) __libc_free(address);
}

void* reallocate(void* address, std::size_t size) {
  if (address == nullptr) return allocate(size, false);
  if (size == 0) {
    release(address);
    return nullptr;
  }
  std::size_t old_size = 0;
  if (maybe_pooled(address)) {
    const std::scoped_lock lock(pool.mutex);
    if (Block* block = find_block(address)) {
      // Shrinking stays in place; the bytes beyond the new size are this image's.
      if (size <= block->size) {
        block->size = size;
        return address;
      }
      old_size = block->size;
    }
  }
  if (old_size == 0 && (size < LARGE_BLOCK || !pooling.load(std::memory_order_relaxed))) {
    return __libc_realloc(address, size);
  }
  if (old_size == 0) old_size = malloc_usable_size(address);
  void* moved = allocate(size, false);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, address, std::min(old_size, size));
  release(address);
  return moved;
}

}  // namespace

bool pool_image_memory() {
  if (KELP_POOLS_IMAGE_MEMORY) pooling.store(true);
  return KELP_POOLS_IMAGE_MEMORY != 0;
}

void release_image_memory(std::size_t keep) {
  const std::scoped_lock lock(pool.mutex);
  while (pool.kept > keep) {
    Block* largest = nullptr;
    for (std::size_t i = 0; i < pool.slots; ++i) {
      Block& block = pool.blocks[i];
      if (block.base != nullptr && !block.in_use && (largest == nullptr || block.length > largest->length)) {
        largest = &block;
      }
    }
    pool.kept -= largest->length;
    unmap(*largest);
  }
}

ImageMemoryUse image_memory_use() {
  const std::scoped_lock lock(pool.mutex);
  return {.in_use = pool.in_use, .kept = pool.kept};
}

}  // namespace kelp::xform

#if KELP_POOLS_IMAGE_MEMORY
// kelp's malloc, which every library of the process calls; the C library's
// aligned allocations (memalign and its kin) stay its own, and its free is
// called for them through this one.
extern "C" {
void* malloc(std::size_t size) { return kelp::xform::allocate(size, false); }

void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return kelp::xform::allocate(count * size, true);
}

void* realloc(void* block, std::size_t size) { return kelp::xform::reallocate(block, size); }

void free(void* block) { kelp::xform::release(block); }
}
#endif
