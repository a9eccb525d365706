// Makes oneTBB's task scheduling visible to ThreadSanitizer, for the ThreadSanitizer
// run of scripts/sanitize.sh, which builds this file into a shared library.
//
// Debian's libtbb is not built with ThreadSanitizer, so the orderings that its task
// queues provide are invisible to it: a task's creation before its execution, a
// task's end before the wait that joins it, a freed task's memory before its next
// use. Without them every parallel step of kelp would be reported as a race in
// kelp's own code. oneTBB announces most of these orderings to threading tools
// itself, as the ITT notifications sync_releasing and sync_acquired, from its
// headers (with TBB_USE_PROFILING_TOOLS=2, which the KELP_TSAN build sets) and from
// the library. This library receives them as libtbb's ITT collector
// (INTEL_LIBITTNOTIFY64, with INTEL_ITTNOTIFY_GROUPS=sync) and passes them on to
// ThreadSanitizer. Preloaded (LD_PRELOAD), it also wraps the entry points that
// announce nothing or too little: enqueueing a task, the end of a wait, and the
// small-object pool that recycles the memory of finished tasks.
//
// Every ordering added here is one that oneTBB guarantees; nothing is hidden from
// the race detector in kelp's code. In a process without ThreadSanitizer the
// library passes every call through and does nothing else.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include <oneapi/tbb/detail/_small_object_pool.h>
#include <oneapi/tbb/detail/_task.h>
#include <oneapi/tbb/task_arena.h>

extern "C" {

// ThreadSanitizer's annotations: an acquire of `addr` happens after every earlier
// release of it. Weak, so that processes without ThreadSanitizer can load this.
[[gnu::weak]] void __tsan_acquire(void* addr);
[[gnu::weak]] void __tsan_release(void* addr);

// The ITT collector interface that libtbb looks up by name.
[[gnu::visibility("default")]] const char* __itt_api_version() { return "kelp ThreadSanitizer bridge"; }
[[gnu::visibility("default")]] void __itt_sync_acquired(void* addr);
[[gnu::visibility("default")]] void __itt_sync_releasing(void* addr);

}  // extern "C"

namespace {

using d1_wait_context = tbb::detail::d1::wait_context;

void acquire(void* addr) {
  if (&__tsan_acquire != nullptr) __tsan_acquire(addr);
}

void release(void* addr) {
  if (&__tsan_release != nullptr) __tsan_release(addr);
}

// The reference count of a wait context: tasks decrement it as they end (an atomic
// in the headers, which ThreadSanitizer sees), and the waiter's load of it in
// libtbb, which ends the wait, is an acquire that it does not see. A wait context
// holds a u64 of version and traits, then the count.
void* reference_count(d1_wait_context& wait) {
  static_assert(sizeof(d1_wait_context) == 2 * sizeof(std::uint64_t));
  return reinterpret_cast<unsigned char*>(&wait) + sizeof(std::uint64_t);
}

// The definition in libtbb of the entry point whose mangled name is `name`.
template <class Function>
Function* in_libtbb(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void __itt_sync_acquired(void* addr) { acquire(addr); }
void __itt_sync_releasing(void* addr) { release(addr); }

namespace tbb::detail::r1 {

// A task's creation happens before its execution, which libtbb announces with
// sync_acquired on the task; an enqueued task's release is not announced.
void enqueue(d1::task& task, d1::task_arena_base* arena) {
  static auto* const next = in_libtbb<void(d1::task&, d1::task_arena_base*)>(
      "_ZN3tbb6detail2r17enqueueERNS0_2d14taskEPNS2_15task_arena_baseE");
  release(&task);
  next(task, arena);
}

void enqueue(d1::task& task, d1::task_group_context& context, d1::task_arena_base* arena) {
  static auto* const next = in_libtbb<void(d1::task&, d1::task_group_context&, d1::task_arena_base*)>(
      "_ZN3tbb6detail2r17enqueueERNS0_2d14taskERNS2_18task_group_contextEPNS2_15task_arena_baseE");
  release(&task);
  next(task, context, arena);
}

// The end of every task that a wait joins happens before the wait returns.
void execute_and_wait(d1::task& task, d1::task_group_context& task_context, d1::wait_context& wait,
                      d1::task_group_context& wait_context) {
  static auto* const next =
      in_libtbb<void(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&)>(
          "_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_");
  next(task, task_context, wait, wait_context);
  acquire(reference_count(wait));
}

void wait(d1::wait_context& wait, d1::task_group_context& context) {
  static auto* const next = in_libtbb<void(d1::wait_context&, d1::task_group_context&)>(
      "_ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE");
  next(wait, context);
  acquire(reference_count(wait));
}

// Task memory goes back to a pool when the task ends and comes out again for a
// new task, possibly on another thread: the end of its last use happens before
// its next allocation.
void* allocate(d1::small_object_pool*& pool, std::size_t size, const d1::execution_data& data) {
  static auto* const next = in_libtbb<void*(d1::small_object_pool*&, std::size_t, const d1::execution_data&)>(
      "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE");
  void* memory = next(pool, size, data);
  acquire(memory);
  return memory;
}

void* allocate(d1::small_object_pool*& pool, std::size_t size) {
  static auto* const next = in_libtbb<void*(d1::small_object_pool*&, std::size_t)>(
      "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm");
  void* memory = next(pool, size);
  acquire(memory);
  return memory;
}

void deallocate(d1::small_object_pool& pool, void* memory, std::size_t size, const d1::execution_data& data) {
  static auto* const next = in_libtbb<void(d1::small_object_pool&, void*, std::size_t, const d1::execution_data&)>(
      "_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE");
  release(memory);
  next(pool, memory, size, data);
}

void deallocate(d1::small_object_pool& pool, void* memory, std::size_t size) {
  static auto* const next = in_libtbb<void(d1::small_object_pool&, void*, std::size_t)>(
      "_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm");
  release(memory);
  next(pool, memory, size);
}

}  // namespace tbb::detail::r1
