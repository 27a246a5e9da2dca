// What the thread cache holds, as the tests of the replacement measure it.
//
// A cached block is, to the heap, a chunk still in use: the heap's in-use
// bytes (mallinfo2's uordblks, from a walk of the heap) count it until the
// cache gives it back.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <malloc.h>

namespace ko::dropin_test {

inline size_t in_use() { return mallinfo2().uordblks; }

// Each test starts from an empty cache (malloc_trim empties the calling
// thread's) and measures what the cache holds against that.
struct cache_fixture : testing::Test {
  size_t baseline = 0;
  void SetUp() override {
    malloc_trim(0);
    baseline = in_use();
  }
  size_t cached() const { return in_use() - baseline; }
};

}  // namespace ko::dropin_test
