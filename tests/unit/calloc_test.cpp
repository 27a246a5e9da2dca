// Zeroed allocation and grouped (independent) allocation.
#include "core/platform.h"
#include "resize/resize.h"
#include "support/heap_checker.h"
#include "support/resize_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <vector>

using namespace ko;

namespace {

using test::all_zero;
using test::chunk_size;

class Calloc : public test::global_heap_test {};

TEST_F(Calloc, ZeroCountIsAMinimumBlock) {
  for (size_t size : {size_t(0), size_t(1), size_t(1) << 40, ~size_t(0)}) {
    void* p = kocalloc(0, size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(chunk_size(p), min_chunk_size);
    kofree(p);
  }
}

// A product that overflows fails like a too-large request: null, errno as
// it was. Factors below 2^16 never overflow.
TEST_F(Calloc, OverflowingProductFailsWithErrnoUnchanged) {
  struct overflow_case {
    size_t count, size;
  } cases[] = {{65536, size_t(1) << 48}, {size_t(1) << 48, 65536}, {size_t(1) << 32, size_t(1) << 32},
               {~size_t(0), 2}, {3, ~size_t(0) / 2}};
  mspace m = create_mspace(0, 0);
  for (const overflow_case& c : cases) {
    errno = EDOM;
    EXPECT_EQ(kocalloc(c.count, c.size), nullptr) << c.count << " x " << c.size;
    EXPECT_EQ(mspace_calloc(m, c.count, c.size), nullptr) << c.count << " x " << c.size;
    EXPECT_EQ(errno, EDOM);
  }
  destroy_mspace(m);
  // 65535 x 65535 is just under 4 GiB: a mapping of its own, never written.
  void* big = kocalloc(65535, 65535);
  if (big == nullptr) GTEST_SKIP() << "no room for a 4 GiB mapping";
  EXPECT_TRUE(is_mapped(chunk_of(big)));
  EXPECT_GE(komalloc_usable_size(big), size_t(65535) * 65535);
  kofree(big);
}

// Zeroed memory reads as zero over the whole request, also when the block
// reuses memory that held other data.
TEST_F(Calloc, ReusedMemoryIsCleared) {
  mspace m = create_mspace(1 << 20, 0);
  for (size_t n : {size_t(1), size_t(24), size_t(100), size_t(232), size_t(1000), size_t(40000)}) {
    for (bool global : {true, false}) {
      void* dirty = global ? komalloc(n) : mspace_malloc(m, n);
      void* guard = global ? komalloc(1) : mspace_malloc(m, 1);
      memset(dirty, 0xa5, komalloc_usable_size(dirty));
      if (global)
        kofree(dirty);
      else
        mspace_free(m, dirty);
      // Two factors, each way round, with the one above 2^16 divided.
      void* p = global ? kocalloc(n, 1) : mspace_calloc(m, 1, n);
      ASSERT_EQ(p, dirty) << n;  // the same memory again
      EXPECT_TRUE(all_zero(p, n)) << n;
      EXPECT_HEAP_OK(global ? h : heap_of(m), 0);
      if (global) {
        kofree(p);
        kofree(guard);
      } else {
        mspace_free(m, p);
        mspace_free(m, guard);
      }
    }
  }
  destroy_mspace(m);
}

// A block with a mapping of its own comes zero-filled from the system and
// is not written: none of its pages is touched.
TEST_F(Calloc, MappedBlockIsNotWritten) {
  const size_t n = 64 * mparams.page_size + (1 << 18);
  void* p = kocalloc(n, 1);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(is_mapped(chunk_of(p)));
  size_t page = mparams.page_size;
  char* first_full_page = reinterpret_cast<char*>(align_up(reinterpret_cast<uintptr_t>(p), page));
  size_t pages = (n - (first_full_page - static_cast<char*>(p))) / page;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(first_full_page, pages * page, resident.data()), 0);
  size_t touched = 0;
  for (unsigned char r : resident) touched += r & 1;
  EXPECT_EQ(touched, 0u);
  EXPECT_TRUE(all_zero(p, n));
  kofree(p);
}

// koindependent_calloc(3, 100, null): three cleared blocks 112 bytes apart,
// the pointer array in a chunk right after the third.
TEST_F(Calloc, IndependentCallocMakesItsOwnArray) {
  void* dirty = komalloc(2000);
  void* guard = komalloc(1);
  memset(dirty, 0x5a, 2000);
  kofree(dirty);
  void** a = koindependent_calloc(3, 100, nullptr);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<char*>(a[i]), static_cast<char*>(a[0]) + 112 * i);
    EXPECT_EQ(chunk_size(a[i]), 112u);
    EXPECT_TRUE(all_zero(a[i], komalloc_usable_size(a[i])));
  }
  EXPECT_EQ(chunk_of(a), chunk_at(chunk_of(a[2]), 112));
  EXPECT_GE(komalloc_usable_size(a), 3 * sizeof(void*));
  EXPECT_HEAP_OK(h, 0);
  // Each piece is a block of its own.
  kofree(a[1]);
  memset(a[0], 1, 100);
  memset(a[2], 2, 100);
  EXPECT_HEAP_OK(h, 0);
  void* b0 = a[0];
  void* b2 = a[2];
  kofree(a);
  kofree(b0);
  kofree(b2);
  kofree(guard);
  EXPECT_HEAP_OK(h, 0);
}

// koindependent_comalloc(3, {8, 100, 300}, array): adjacent chunks of 32,
// 112 and at least 320 bytes in the caller's array; the last takes any
// surplus of the combined chunk.
TEST_F(Calloc, IndependentComallocFillsTheCallersArray) {
  const size_t sizes[] = {8, 100, 300};
  void* blocks[3] = {};
  mspace m = create_mspace(0, 1);
  for (bool global : {true, false}) {
    void** r = global ? koindependent_comalloc(3, sizes, blocks) : mspace_independent_comalloc(m, 3, sizes, blocks);
    ASSERT_EQ(r, blocks);
    EXPECT_EQ(chunk_size(blocks[0]), 32u);
    EXPECT_EQ(chunk_size(blocks[1]), 112u);
    EXPECT_GE(chunk_size(blocks[2]), 320u);
    EXPECT_LE(chunk_size(blocks[2]), 320u + 16);
    EXPECT_EQ(static_cast<char*>(blocks[1]), static_cast<char*>(blocks[0]) + 32);
    EXPECT_EQ(static_cast<char*>(blocks[2]), static_cast<char*>(blocks[1]) + 112);
    for (int i = 0; i < 3; ++i) memset(blocks[i], i, sizes[i]);
    heap_state* heap = global ? h : heap_of(m);
    EXPECT_HEAP_OK(heap, 0);
    for (void* b : blocks) global ? kofree(b) : mspace_free(m, b);
    EXPECT_HEAP_OK(heap, 0);
  }
  destroy_mspace(m);
}

TEST_F(Calloc, EmptyGroups) {
  void* blocks[2] = {&blocks, &blocks};
  size_t top = h->top_size;
  EXPECT_EQ(koindependent_calloc(0, 100, blocks), blocks);
  EXPECT_EQ(koindependent_comalloc(0, nullptr, blocks), blocks);
  EXPECT_EQ(h->top_size, top);  // nothing allocated
  EXPECT_EQ(blocks[0], &blocks);
  void** one = koindependent_comalloc(0, nullptr, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(chunk_size(one), min_chunk_size);
  kofree(one);
}

// Counts whose sizes cannot be added up or served fail like too-large
// requests: null, errno as it was, nothing allocated, the array untouched.
TEST_F(Calloc, GroupsTooLargeFail) {
  const size_t half = size_t(1) << 63;
  struct group_case {
    const char* what;
    size_t n;
    std::vector<size_t> sizes;
    bool same_size, own_array;
  } cases[] = {
      {"array part overflows", size_t(1) << 61, {8}, true, false},
      {"array part too large", max_request / 8 + 1, {8}, true, false},
      {"n x element size overflows", size_t(1) << 40, {size_t(1) << 30}, true, true},
      {"element at max_request", 1, {max_request}, true, true},
      {"sum overflows", 2, {half, half}, false, true},
      {"one count at max_request", 2, {8, max_request}, false, true},
      {"total too large for a chunk", 2, {half - 64, half - 64}, false, true},
      {"total with the array overflows", 2, {half - 32, half - 48}, false, false},
  };
  for (const group_case& c : cases) {
    void* blocks[2] = {&blocks, &blocks};
    void** array = c.own_array ? blocks : nullptr;
    size_t fp = h->footprint, top = h->top_size;
    errno = EDOM;
    void** r = c.same_size ? koindependent_calloc(c.n, c.sizes[0], array)
                           : koindependent_comalloc(c.n, c.sizes.data(), array);
    EXPECT_EQ(r, nullptr) << c.what;
    EXPECT_EQ(errno, EDOM) << c.what;
    EXPECT_EQ(h->footprint, fp) << c.what;
    EXPECT_EQ(h->top_size, top) << c.what;
    EXPECT_EQ(blocks[0], &blocks) << c.what;
  }
  EXPECT_HEAP_OK(h, 0);
}

// A group large enough for a mapping of its own is still one ordinary
// chunk, the heap's flags stay as they were, and later large requests are
// mapped again.
TEST_F(Calloc, LargeGroupIsNeverAMappedChunk) {
  mspace m = create_mspace(0, 1);
  const size_t big = 1 << 20;
  const size_t sizes[] = {big, big, 100};
  void* blocks[3];
  uint32_t flags = heap_of(m)->flags;
  ASSERT_NE(mspace_independent_comalloc(m, 3, sizes, blocks), nullptr);
  for (void* b : blocks) EXPECT_FALSE(is_mapped(chunk_of(b)));
  EXPECT_EQ(heap_of(m)->flags, flags);
  void** zeroed = mspace_independent_calloc(m, 2, big, nullptr);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_FALSE(is_mapped(chunk_of(zeroed[0])));
  EXPECT_TRUE(all_zero(zeroed[1], big));
  EXPECT_HEAP_OK(heap_of(m), 0);
  void* later = mspace_malloc(m, big);
  EXPECT_TRUE(is_mapped(chunk_of(later)));
  mspace_free(m, later);
  destroy_mspace(m);
}

}  // namespace
