// Bulk free: many blocks under one lock, runs of neighbours joined, one
// trim at the end.
#include "core/platform.h"
#include "release/release.h"
#include "support/heap_checker.h"
#include "support/resize_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace ko;

namespace {

class BulkFree : public test::global_heap_test {};

// Six neighbours and a guard, freed in different orders and with nulls and
// other blocks between them: afterwards every element is null and the
// neighbours' memory is one free chunk again, however it was ordered.
TEST_F(BulkFree, NeighboursEndUpAsOneFreeChunk) {
  struct layout {
    const char* what;
    std::vector<int> order;  // index into the six blocks; -1: null; 6: the far block
  } layouts[] = {
      {"in address order", {0, 1, 2, 3, 4, 5}},
      {"reversed", {5, 4, 3, 2, 1, 0}},
      {"nulls break the runs", {0, -1, 1, 2, -1, -1, 3, 4, 5}},
      {"a far block between runs", {0, 1, 6, 2, 3, 4, 5}},
      {"two runs, the later first", {3, 4, 5, 0, 1, 2}},
      {"mixed", {1, 0, 2, 5, 3, 4}},
  };
  const size_t sizes[] = {24, 100, 300, 1000, 40, 232};
  for (const layout& l : layouts) {
    test::scratch_heap f;
    void* before = f.alloc(50);
    void* blocks[7];
    size_t run = 0;
    for (int i = 0; i < 6; ++i) {
      blocks[i] = f.alloc(sizes[i]);
      run += test::chunk_size(blocks[i]);
    }
    void* guard = f.alloc(50);
    blocks[6] = f.alloc(500);
    f.alloc(50);
    std::vector<void*> array;
    for (int i : l.order) array.push_back(i < 0 ? nullptr : blocks[i]);
    EXPECT_EQ(mspace_bulk_free(f.msp, array.data(), array.size()), 0u);
    for (void* e : array) EXPECT_EQ(e, nullptr) << l.what;
    chunk* c = chunk_at(chunk_of(before), test::chunk_size(before));
    EXPECT_TRUE(reads_free(c)) << l.what;
    EXPECT_EQ(size_of(c), run) << l.what;
    EXPECT_EQ(chunk_after(c), chunk_of(guard)) << l.what;
    EXPECT_HEAP_OK(f.heap(), 0);
  }
}

// Runs reaching the top join it; mapped blocks are unmapped; the trim at
// the end gives the top back once.
TEST_F(BulkFree, TopAndMappedBlocks) {
  size_t fp = h->footprint;
  std::vector<void*> array;
  for (int i = 0; i < 200; ++i) array.push_back(komalloc(i % 7 == 0 ? 400000 : 20000));
  EXPECT_GT(h->footprint, fp + (2u << 20));
  uint64_t breaks = test_hooks[os_call::sbrk].count;
  kobulk_free(array.data(), array.size());
  for (void* e : array) EXPECT_EQ(e, nullptr);
  EXPECT_LT(h->footprint, fp + mparams.granularity * 2);
  EXPECT_LE(test_hooks[os_call::sbrk].count - breaks, 2u);  // one trim: sbrk(0), sbrk(-n)
  EXPECT_HEAP_OK(h, 0);
}

// An empty or all-null array frees nothing but still runs the trim check.
TEST_F(BulkFree, EmptyArraysStillTrim) {
  for (size_t count : {size_t(0), size_t(3)}) {
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(komalloc(200000));
    h->trim_trigger = ~size_t(0);  // the frees leave a large top untrimmed
    for (void* b : blocks) kofree(b);
    ASSERT_GT(h->top_size, size_t(3) << 20);
    h->trim_trigger = mparams.trim_threshold;
    size_t fp = h->footprint;
    void* nulls[3] = {};
    EXPECT_EQ(kobulk_free(count == 0 ? nullptr : nulls, count), 0u);
    EXPECT_LT(h->footprint, fp);
    EXPECT_HEAP_OK(h, 0);
  }
}

// A block whose header reads free, or which lies below the heap, ends the
// process; so does a free block joined to the block before it in the array.
TEST_F(BulkFree, CorruptBlocksAbort) {
  alignas(16) static size_t below_heap[8] = {0, 48 | in_use_bits, 0, 0, 0, 0, 0, 48 | in_use_bits};
  ASSERT_LT(reinterpret_cast<char*>(below_heap), h->lowest_address);
  struct corrupt_case {
    const char* what;
    std::function<std::vector<void*>()> array;
  } cases[] = {
      {"reads as free",
       [] {
         void* a = komalloc(100);
         komalloc(100);
         kofree(a);
         return std::vector<void*>{a};
       }},
      {"below lowest_address", [] { return std::vector<void*>{&below_heap[2]}; }},
      {"freed neighbour in a run",
       [] {
         void* a = komalloc(100);
         void* b = komalloc(300);
         komalloc(100);
         kofree(b);
         return std::vector<void*>{a, b};
       }},
  };
  for (const corrupt_case& c : cases) {
    EXPECT_ABORTS({
      std::vector<void*> v = c.array();
      kobulk_free(v.data(), v.size());
    }) << c.what;
  }
}

}  // namespace
