// Shared helpers of the white-box tests.
#pragma once

#include "core/heap_model.h"
#include "core/platform_hooks.h"

#include "komalloc.h"
#include "mspace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <functional>

// The statement ends the process by abort(), the way every integrity check
// of the heap does (a crash by any other signal does not count).
#define EXPECT_ABORTS(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGABRT), "")

namespace ko::test {

// The request that gives a chunk of exactly cs bytes (cs a multiple of 16,
// at least 32) on the ordinary (non-mapped) roads.
constexpr size_t request_for_chunk(size_t cs) { return cs - chunk_overhead; }
inline size_t chunk_size(const void* block) { return size_of(chunk_of(block)); }

// Clears the platform hooks when a test starts and again when it ends.
struct platform_reset {
  platform_reset() { reset_platform_hooks(); }
  ~platform_reset() { reset_platform_hooks(); }
  platform_reset(const platform_reset&) = delete;
  platform_reset& operator=(const platform_reset&) = delete;
};

inline uint64_t calls_of(os_call c) { return test_hooks[c].count; }

// True in the ThreadSanitizer run (KO_STRESS_SCALE=tsan), where every
// first touch of memory is slow: the thread stress tests then run short.
bool short_stress_run();

// Seeds of an optional soak run, from KO_SOAK_SEEDS="first:count" (for
// example "1000:500"); count is 0 when the variable is unset, and the soak
// tests then skip. The ordinary test run never sets it.
struct soak_range {
  uint64_t first = 0;
  uint64_t count = 0;
};
soak_range soak_seeds();

// Runs body(seed, heap) for every soak seed, on the global heap (heap null)
// and on locked and unlocked mspaces in turn; stops at the first fatal
// failure. Skips the test when no soak run was asked for.
void soak_over_seeds(const std::function<void(uint64_t seed, mspace heap)>& body);

// A separate heap for one test, on mapped memory, without a lock unless
// asked; destroyed when the test ends. Large enough by default that the
// tests' layouts never need growth.
class scratch_heap {
 public:
  explicit scratch_heap(size_t capacity = size_t(4) << 20, int locked = 0);
  ~scratch_heap();
  scratch_heap(const scratch_heap&) = delete;
  scratch_heap& operator=(const scratch_heap&) = delete;

  heap_state* heap() const { return heap_of(msp); }
  heap_state* operator->() const { return heap(); }
  void* alloc(size_t n) { return mspace_malloc(msp, n); }
  // A block whose chunk is exactly cs bytes.
  void* chunk(size_t cs) { return alloc(request_for_chunk(cs)); }
  void free(void* p) { mspace_free(msp, p); }

  mspace msp;
};

// A page mapped by the test itself, without access, kept until the end of
// its scope. The kernel places mappings top-down, so a heap's next mapping
// would usually end right where its last one begins and be merged with it;
// a spacer mapped just before makes the next mapping land apart, so that it
// becomes a segment of its own.
class address_spacer {
 public:
  address_spacer();
  ~address_spacer();
  address_spacer(const address_spacer&) = delete;
  address_spacer& operator=(const address_spacer&) = delete;
  void* at;
};

// The number of segments of a heap.
size_t segment_count(heap_state* h);

}  // namespace ko::test
