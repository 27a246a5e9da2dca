// Test-build form of the platform module: each call can be failed, counted,
// or preceded by a foreign move of the program break. The production build
// compiles none of this; its calls are the inline ones in platform.h.
#ifdef KO_TEST_HOOKS

#include "core/platform.h"
#include "core/platform_hooks.h"

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace ko {

platform_hooks test_hooks;

namespace {

// True when this call of kind c is to fail. A countdown of k fails the k-th
// call from now (and only it); fail_all fails every call until cleared.
// Threads on different heaps make calls at the same time, so the counters
// change atomically.
bool should_fail(os_call c) {
  platform_hooks::per_call& h = test_hooks.calls[static_cast<int>(c)];
  __atomic_fetch_add(&h.count, 1, __ATOMIC_RELAXED);
  if (h.fail_all) return true;
  uint64_t k = __atomic_load_n(&h.fail_countdown, __ATOMIC_RELAXED);
  while (k != 0)
    if (__atomic_compare_exchange_n(&h.fail_countdown, &k, k - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return k == 1;
  return false;
}

template <typename T>
void record(T* field, T value) {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

}  // namespace

void* os_sbrk(intptr_t increment) {
  if (test_hooks.before_sbrk != nullptr) test_hooks.before_sbrk();
  if (test_hooks.break_shift != 0) {
    platform_hooks& t = test_hooks;
    if (t.break_shift_countdown <= 1) {
      ::sbrk(t.break_shift);
      t.break_shift = 0;
      t.break_shift_countdown = 0;
    } else {
      t.break_shift_countdown--;
    }
  }
  if (should_fail(os_call::sbrk)) {
    errno = ENOMEM;
    return break_failed;
  }
  return ::sbrk(increment);
}

void* os_map(size_t length) {
  if (should_fail(os_call::mmap)) {
    errno = ENOMEM;
    return map_failed;
  }
  record(&test_hooks.last_map_length, length);
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void* os_map_unreserved(size_t length) {
  if (should_fail(os_call::mmap)) {
    errno = ENOMEM;
    return map_failed;
  }
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

int os_unmap(void* address, size_t length) {
  if (should_fail(os_call::munmap)) {
    errno = EINVAL;
    return -1;
  }
  record(&test_hooks.last_unmap_address, address);
  record(&test_hooks.last_unmap_length, length);
  return ::munmap(address, length);
}

void* os_remap(void* address, size_t old_length, size_t new_length, int flags) {
  if (should_fail(os_call::mremap)) {
    errno = ENOMEM;
    return map_failed;
  }
  return ::mremap(address, old_length, new_length, flags);
}

int os_release_pages(void* address, size_t length) {
  if (should_fail(os_call::madvise)) {
    errno = EINVAL;
    return -1;
  }
  int r = ::madvise(address, length, MADV_DONTNEED);
  if (r == 0) __atomic_fetch_add(&test_hooks.released_page_bytes, length, __ATOMIC_RELAXED);
  return r;
}

void* os_reserve(size_t length) {
  if (should_fail(os_call::reserve)) {
    errno = ENOMEM;
    return map_failed;
  }
  return ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

int os_commit(void* address, size_t length) {
  if (should_fail(os_call::commit)) {
    errno = ENOMEM;
    return -1;
  }
  return ::mprotect(address, length, PROT_READ | PROT_WRITE);
}

void* os_remap_to(void* address, size_t old_length, size_t new_length, void* new_address) {
  if (should_fail(os_call::remap_to)) {
    errno = ENOMEM;
    return map_failed;
  }
  return ::mremap(address, old_length, new_length, MREMAP_MAYMOVE | MREMAP_FIXED, new_address);
}

long os_page_size() {
  if (should_fail(os_call::page_size)) return -1;
  if (test_hooks.page_size_override != 0) return test_hooks.page_size_override;
  return page_size_from_kernel();
}

long os_time() {
  should_fail(os_call::time);
  return clock_seconds_from_kernel();
}

uint64_t os_clock_ms() {
  should_fail(os_call::clock);
  struct ::timespec t;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void os_yield() {
  should_fail(os_call::sched_yield);
  ::sched_yield();
}

int os_on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  if (test_hooks.before_atfork != nullptr) test_hooks.before_atfork();
  if (should_fail(os_call::atfork)) return ENOMEM;
  return fork_handlers_to_libc(prepare, parent, child);
}

void reset_platform_hooks() { test_hooks = platform_hooks{}; }

}  // namespace ko

#endif
