// Grouped allocation on a heap that another thread reconfigures at the same
// time.
#include "core/heap_model.h"
#include "support/test_heap.h"

#include "mspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ko;

namespace {

// KO_STRESS_SCALE=tsan (the ThreadSanitizer run) makes the run short.
int switches_wanted() { return test::short_stress_run() ? 20000 : 1000000; }

// While a group is cut, another thread switching direct mapping on and off
// sees only its own changes: grouped allocation never touches use_map.
TEST(ThreadGroups, LeaveUseMapToOtherCallers) {
  mspace m = create_mspace(0, 1);
  std::atomic<bool> done{false};
  std::atomic<int> surprises{0}, switches{0};
  std::thread switcher([&] {
    bool tracking = false;  // use_map set
    while (!done.load()) {
      // The result is the state before the call: what this thread set last.
      if (mspace_track_large_chunks(m, tracking ? 0 : 1) != (tracking ? 1 : 0)) surprises++;
      tracking = !tracking;
      switches++;
    }
  });
  const size_t sizes[] = {300000, 300000};
  const int wanted = switches_wanted();
  bool failed = false;
  for (int i = 0; !failed && (i < 2000 || switches.load() < wanted); ++i) {
    void* blocks[2];
    failed = mspace_independent_comalloc(m, 2, sizes, blocks) == nullptr;
    EXPECT_FALSE(failed);
    for (int k = 0; k < 2 && !failed; ++k) {
      void* b = blocks[k];
      EXPECT_FALSE(is_mapped(chunk_of(b)));
      mspace_free(m, b);
    }
  }
  done = true;
  switcher.join();
  EXPECT_EQ(surprises.load(), 0);
  destroy_mspace(m);
}

}  // namespace
