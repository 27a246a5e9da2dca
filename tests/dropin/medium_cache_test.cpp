// The thread cache's medium blocks (above 2 KiB, up to 64 KiB chunk size):
// requests rounded up to their class, blocks of a class size kept per
// class within their bounds, blocks of other sizes left to the heap, the
// switch, and the checks a cached medium block is held to.
#include "cache_fixture.h"
#include "dropin/thread_cache.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

using namespace ko::dropin;

namespace {

using ko::dropin_test::in_use;

struct MediumCache : ko::dropin_test::cache_fixture {};

// Every medium request gets its class's chunk, at most an eighth larger,
// and a block freed is the next request's of its class, whatever its size
// within the class.
TEST_F(MediumCache, ARequestIsRoundedToItsClassAndServedByTheFreedBlock) {
  for (size_t n = largest_cached_request + 1; n <= largest_medium_request; n += 997) {
    void* p = malloc(n);
    size_t usable = malloc_usable_size(p);
    size_t chunk = usable + 8;
    ASSERT_TRUE(usable >= n && chunk == class_of_medium(chunk).size && chunk - (n + 8) <= (n + 8) / 8 + 16) << n;
    memset(p, 0x5a, n);
    free(p);
    void* q = malloc(usable);  // the largest request of the class
    EXPECT_EQ(q, p) << n;
    free(q);
  }
}

// A class's bin holds at most its limit; the medium blocks of a thread at
// most their byte limit; the rest goes back to the heap.
TEST_F(MediumCache, BinsAndTheThreadHoldAtMostTheirLimits) {
  const size_t request = 3000;
  size_t chunk = class_of_medium(request + 8).size;
  static void* blocks[512];  // not on the heap: the test measures the heap
  for (int i = 0; i < 64; ++i) blocks[i] = malloc(request);
  for (int i = 0; i < 64; ++i) free(blocks[i]);
  EXPECT_EQ(cached(), medium_bin_limit(chunk) * chunk);
  size_t n = 0;
  for (size_t r = largest_cached_request + 1; r <= largest_medium_request; r += 1024)
    for (int i = 0; i < 4; ++i) blocks[n++] = malloc(r);
  for (size_t i = 0; i < n; ++i) free(blocks[i]);
  EXPECT_GT(cached(), medium_byte_limit / 2);
  EXPECT_LE(cached(), medium_byte_limit);
  malloc_trim(0);
  EXPECT_EQ(cached(), 0u);
}

// A block whose chunk is no class size (cut by an aligned allocation) and
// one above the medium sizes go back to the heap at once.
TEST_F(MediumCache, BlocksOfOtherSizesGoToTheHeap) {
  void* aligned = aligned_alloc(4096, 3000);  // cut to the request's chunk, 3008 bytes
  ASSERT_NE(aligned, nullptr);
  size_t chunk = malloc_usable_size(aligned) + 8;
  ASSERT_NE(chunk, class_of_medium(chunk).size);
  free(aligned);
  EXPECT_EQ(cached(), 0u);
  free(malloc(largest_medium_request + 100));
  EXPECT_EQ(cached(), 0u);
}

// Switched off, medium requests are not rounded and nothing is kept.
TEST(MediumCacheSwitch, OffLeavesMediumBlocksToTheHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process that reads the environment
  setenv("KOMALLOC_MEDIUM_CACHE", "0", 1);
  EXPECT_EXIT(
      {
        size_t before = in_use();
        void* p = malloc(3000);
        bool exact = malloc_usable_size(p) < 3000 + 16;
        free(p);
        exit(exact && in_use() == before ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("KOMALLOC_MEDIUM_CACHE");
}

// A medium block freed twice, resized after its free, or whose link was
// written over after its free, ends the process.
TEST(MediumCacheDeath, UsesOfAFreedBlockAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* p = malloc(5000);
        free(p);
        free(p);
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        void* p = malloc(5000);
        free(p);
        fprintf(stderr, "%p\n", realloc(p, 6000));
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        void* q = malloc(5000);
        void* p = malloc(5000);
        free(q);
        free(p);
        *static_cast<void**>(p) = q;  // a raw address, not the cache's mangled link
        void* a = malloc(5000);
        void* b = malloc(5000);
        fprintf(stderr, "%p %p\n", a, b);
      },
      testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
