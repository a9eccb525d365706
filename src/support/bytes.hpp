// Byte views, byte buffers and little-endian integer access.
//
// Every integer kelp stores in an archive is little-endian; these helpers read
// and write them at any alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelp {

using Bytes = std::span<const std::uint8_t>;

namespace detail {

// `n` bytes for a byte buffer; throws std::bad_alloc when the system has no memory
// for them. Buffers of at least 2 MiB get a memory mapping of their own, in whole
// huge pages, which the kernel then backs with 2 MiB pages where it can: a pack
// buffer costs one page fault per 2 MiB instead of one per 4 KiB.
[[nodiscard]] void* allocate_buffer(std::size_t n);
// Releases what `allocate_buffer(n)` returned.
void free_buffer(void* p, std::size_t n) noexcept;
// `n` bytes for a table that grows by copying (a hash map): from 64 KiB on in a
// mapping of its own, aligned so that its whole 2 MiB stretches can be huge pages,
// and unmapped when freed, so the old copy goes back to the system as soon as the
// new one is filled. Throws std::bad_alloc when there is no memory.
[[nodiscard]] void* allocate_table(std::size_t n);
// Releases what `allocate_table(n)` returned.
void free_table(void* p, std::size_t n) noexcept;

}  // namespace detail

// The standard allocator's behaviour for byte buffers, except that elements made
// without a value are left uninitialised (a buffer sized for zstd, a read or a
// copy to fill is not zero-filled first), and that large buffers are mapped in
// huge pages.
template <class T>
struct BufferAllocator {
  using value_type = T;

  BufferAllocator() = default;
  template <class U>
  explicit(false) BufferAllocator(const BufferAllocator<U>& /*other*/) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_buffer(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_buffer(p, n * sizeof(T)); }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }

  friend bool operator==(const BufferAllocator&, const BufferAllocator&) = default;
};

// The standard allocator for the slots of large tables: those of 64 KiB and more get
// a mapping of their own, in huge pages where they span them (fewer misses of the
// address cache on random lookups), unmapped when freed, never left as holes in
// the heap.
template <class T>
struct TableAllocator {
  using value_type = T;

  TableAllocator() = default;
  template <class U>
  explicit(false) TableAllocator(const TableAllocator<U>& /*other*/) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_table(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_table(p, n * sizeof(T)); }

  friend bool operator==(const TableAllocator&, const TableAllocator&) = default;
};

// A byte buffer. `ByteVector(n)` and `resize(n)` leave the new bytes
// uninitialised; `ByteVector(n, 0)` and `resize(n, 0)` zero them.
using ByteVector = std::vector<std::uint8_t, BufferAllocator<std::uint8_t>>;

template <class T>
[[nodiscard]] inline T load_le(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

// The big-endian value at `p`, as JPEG and PNG headers store their numbers.
template <class T>
[[nodiscard]] inline T load_be(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(static_cast<T>(value << 8) | p[i]);
  return value;
}

template <class T>
inline void store_le(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
inline void append_le(ByteVector& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

inline void append_bytes(ByteVector& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A view of a string's bytes.
[[nodiscard]] inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kelp
