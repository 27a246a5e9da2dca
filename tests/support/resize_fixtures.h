// Small fixtures of the resizing, aligned, grouped and bulk-free tests.
#pragma once

#include "support/test_heap.h"

namespace ko::test {

inline bool all_zero(const void* block, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// How deep an aligned block lies in its mapping depends on where the mapping
// falls. Returns the first of a few blocks from alloc() that lies more than
// depth bytes into its mapping (the others given to release), or null.
template <typename Alloc, typename Release>
void* deep_aligned_block(Alloc alloc, Release release, size_t depth) {
  void* tries[8] = {};
  void* deep = nullptr;
  for (void*& t : tries) {
    t = alloc();
    if (t == nullptr || !is_mapped(chunk_of(t))) break;
    if (chunk_of(t)->prior_size > depth) {
      deep = t;
      t = nullptr;
      break;
    }
  }
  for (void* t : tries) release(t);
  return deep;
}

// Tests on the global heap: no platform hooks set, and the heap has its
// first segment with the top at its start.
class global_heap_test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_platform_hooks();
    kofree(komalloc(1));
  }
  heap_state* h = &_gm_;
};

}  // namespace ko::test
