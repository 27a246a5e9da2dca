// Switches of the test-build platform module (see platform.h). Only the test
// build defines KO_TEST_HOOKS; tests set these fields directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ko {

enum class os_call : int {
  sbrk,
  mmap,
  munmap,
  mremap,
  madvise,
  page_size,
  time,
  clock,
  sched_yield,
  atfork,
  reserve,
  commit,
  remap_to,
  count
};

struct platform_hooks {
  struct per_call {
    uint64_t count = 0;           // calls made so far
    uint64_t fail_countdown = 0;  // k > 0: the k-th call from now fails
    bool fail_all = false;        // every call fails
  };
  per_call calls[static_cast<int>(os_call::count)];
  // Before the break_shift_countdown-th sbrk call from now (1 = the next),
  // another party moves the break by break_shift bytes.
  intptr_t break_shift = 0;
  uint64_t break_shift_countdown = 0;
  // Non-null: called before every sbrk call, as another party that moves
  // the break at any time would be (it may call sbrk itself).
  void (*before_sbrk)() = nullptr;
  // Non-null: called when fork handlers are about to be registered, before
  // the registration is made or failed.
  void (*before_atfork)() = nullptr;
  long page_size_override = 0;  // non-zero: what the page size query reports
  size_t last_map_length = 0;
  void* last_unmap_address = nullptr;
  size_t last_unmap_length = 0;
  // The bytes handed back by os_release_pages calls that succeeded.
  uint64_t released_page_bytes = 0;

  per_call& operator[](os_call c) { return calls[static_cast<int>(c)]; }
};

#ifdef KO_TEST_HOOKS
extern platform_hooks test_hooks;
void reset_platform_hooks();
#endif

}  // namespace ko
