// Small fixtures of the resizing, aligned, grouped and bulk-free tests.
#pragma once

#include "support/test_heap.h"

namespace ko::test {

// A simple byte sequence from a seed, for checking that a block's bytes
// survived a resize.
inline void fill_bytes(void* block, size_t n, unsigned char seed) {
  unsigned char* b = static_cast<unsigned char*>(block);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}
inline bool bytes_intact(const void* block, size_t n, unsigned char seed) {
  const unsigned char* b = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}
inline bool all_zero(const void* block, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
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
