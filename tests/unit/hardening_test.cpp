// Program faults that the checks of free, resizing and bulk free turn into
// abort() instead of damage spreading silently: a block freed twice after it
// merged with its neighbours, an overflow into the header of the chunk that
// follows a block, a free of a pointer that no block starts at, a mapped
// chunk's header that does not describe its mapping.
//
// Each fault is made inside the death test's child, so the parent's heap
// stays as a correct program left it and is checked sound afterwards.
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024;

// The reproducer of the report: the block merges with free chunks on both
// sides, so its own header still reads in use and its successor's stale
// header still reads free. The second free must not unlink that stale chunk
// (whose stale parent link would have it write into a bin root).
TEST(HardeningDeathTest, DoubleFreeAfterMergingWithBothNeighbours) {
  void* g = komalloc(100);
  void* q0 = komalloc(680);
  void* p = komalloc(232);
  void* n = komalloc(1528);
  void* h = komalloc(100);
  void* big = komalloc(9000);
  void* h2 = komalloc(100);
  kofree(big);
  kofree(q0);
  kofree(n);
  kofree(p);
  EXPECT_ABORTS({
    kofree(p);
    komalloc(2440);
    komalloc(9000);
    for (int i = 0; i < 1000; i++) komalloc(100);
  });
  EXPECT_HEAP_OK(&_gm_, 0);
  for (void* b : {g, h, h2}) kofree(b);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Blocks freed twice after their first free merged them into a neighbour,
// small and large, in the neighbours' bins or the spare: the footer of the
// predecessor no longer matches the header it leads to.
TEST(HardeningDeathTest, DoubleFreeOfAMergedBlock) {
  struct merge_case {
    const char* what;
    size_t before, x, after;
    bool free_before, free_after;
  } cases[] = {
      {"small, merged backward", 64, 96, 64, true, false},
      {"large, merged backward", 512, 1024, 64, true, false},
      {"small, merged both ways", 64, 96, 64, true, true},
      {"large, merged both ways", 768, 2048, 1536, true, true},
      {"small between large neighbours, merged both ways", 688, 240, 1536, true, true},
  };
  for (const merge_case& c : cases) {
    scratch_heap m;
    m.chunk(32);
    void* a = m.chunk(c.before);
    void* x = m.chunk(c.x);
    void* b = m.chunk(c.after);
    m.chunk(32);
    if (c.free_before) m.free(a);
    if (c.free_after) m.free(b);
    m.free(x);
    ASSERT_HEAP_OK(m.heap(), 0) << c.what;
    EXPECT_ABORTS(m.free(x)) << c.what;
  }
  // The same through the spare: x merged backward into it.
  scratch_heap m;
  m.chunk(32);
  void* s = m.chunk(32 + 160);
  void* x = m.chunk(96);
  m.chunk(32);
  m.free(s);
  m.chunk(32);  // the rest of s, 160 bytes, becomes the spare
  m.free(x);
  ASSERT_EQ(m->spare_size, 160u + 96u);
  EXPECT_ABORTS(m.free(x));
}

// A write past the end of block a lands on the size word of the chunk after
// it. Each case writes one such value and then frees the block that makes
// the heap read it.
TEST(HardeningDeathTest, OverflowIntoTheNextHeader) {
  struct overflow_case {
    const char* what;
    size_t next_size;
    bool next_free;           // the successor sits in a bin when a overflows
    bool free_next;           // the successor is freed (else a is)
    size_t (*word)(size_t);  // the successor's size word after the overflow
  } cases[] = {
      {"reserved bit set, successor freed", 96, false, true, [](size_t w) { return w | reserved_bit; }},
      {"size off by 8, successor freed", 96, false, true, [](size_t w) { return w + 8; }},
      {"size beyond the heap, successor freed", 96, false, true,
       [](size_t w) { return (w & flag_bits) | (size_t(1) << 44); }},
      {"low byte zeroed, successor freed", 96, false, true, [](size_t w) { return w & ~size_t(0xff); }},
      {"size off by 8, block freed", 96, false, false, [](size_t w) { return w + 8; }},
      {"free successor grown by 16, block freed", 96, true, false, [](size_t w) { return w + 16; }},
      {"free successor shrunk by 16, block freed", 512, true, false, [](size_t w) { return w - 16; }},
      {"free successor taken for one in use, block freed", 512, true, false,
       [](size_t w) { return w | in_use_bit | reserved_bit; }},
  };
  for (const overflow_case& c : cases) {
    scratch_heap m;
    m.chunk(32);
    void* a = m.chunk(64);
    void* next = m.chunk(c.next_size);
    m.chunk(32);
    if (c.next_free) m.free(next);
    size_t* header = reinterpret_cast<size_t*>(static_cast<char*>(a) + usable_size_of(chunk_of(a)));
    ASSERT_EQ(header, &chunk_of(next)->size_word);
    EXPECT_ABORTS({
      *header = c.word(*header);
      m.free(c.free_next ? next : a);
    }) << c.what;
    EXPECT_HEAP_OK(m.heap(), 0) << c.what;
  }
}

// free() and bulk free of a pointer no block starts at. A zeroed
// header reads as a mapped chunk of offset 0 and size 0; 16 bytes past a
// page boundary its "mapping" would be that page, which must not be
// unmapped from under the live block or the stack.
TEST(HardeningDeathTest, FreeOfAPointerNoBlockStartsAt) {
  char* block = static_cast<char*>(kocalloc(1, 64 * KiB));
  ASSERT_NE(block, nullptr);
  char* inside = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block) + 8191) & ~uintptr_t(4095)) + 16;
  EXPECT_ABORTS(kofree(inside));
  EXPECT_ABORTS({
    void* one[] = {inside};
    kobulk_free(one, 1);
  });
  EXPECT_ABORTS({
    alignas(4096) char stack_buffer[2 * 4096] = {};
    kofree(stack_buffer + 4096 + 16);
  });
  EXPECT_ABORTS({
    alignas(16) size_t stack_buffer[8] = {};
    stack_buffer[1] = (size_t(1) << 40) | in_use_bits;  // more than all the heap holds
    kofree(&stack_buffer[2]);
  });
  // In the parent, which freed nothing wrong, the block is whole and usable.
  memset(block, 1, 64 * KiB);
  kofree(block);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// A mapped chunk's header must describe its own mapping: page-aligned start,
// whole pages, and the trailer it was made with.
TEST(HardeningDeathTest, MappedChunkHeaderMustDescribeItsMapping) {
  komalloc(16);  // a heap with memory maps large blocks on their own
  void* p = komalloc(1024 * KiB);
  ASSERT_TRUE(is_mapped(chunk_of(p)));
  chunk* c = chunk_of(p);
  size_t* trailer = &chunk_after(c)->size_word;
  ASSERT_EQ(*trailer, fencepost_head);
  struct mapped_case {
    const char* what;
    std::function<void()> corrupt;
  } cases[] = {
      {"offset moves the start off its page", [c] { c->prior_size += 16; }},
      {"offset not a multiple of 16", [c] { c->prior_size += 8; }},
      {"offset larger than the chunk's address", [c] { c->prior_size = ~size_t(0) & ~size_t(4095); }},
      {"size leaves a part page", [c] { c->size_word -= 16; }},
      {"trailer overwritten", [trailer] { *trailer = 0; }},
      {"word after the trailer overwritten", [trailer] { trailer[1] = 1; }},
  };
  for (const mapped_case& m : cases) {
    EXPECT_ABORTS({
      m.corrupt();
      kofree(p);
    }) << m.what;
    EXPECT_ABORTS({
      m.corrupt();
      korealloc(p, 4096 * KiB);
    }) << m.what;
  }
  kofree(p);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Bulk free checks each block as free does: the chunk after a block that is
// disposed of must know it in use, and a joined successor must look like a
// block.
TEST(HardeningDeathTest, BulkFreeChecksAsFreeDoes) {
  scratch_heap m;
  m.chunk(32);
  void* a = m.chunk(96);
  void* b = m.chunk(96);
  m.chunk(32);
  EXPECT_ABORTS({
    chunk_of(b)->size_word &= ~prev_in_use_bit;
    void* one[] = {a};
    mspace_bulk_free(m.msp, one, 1);
  });
  void* run[] = {a, b};
  EXPECT_ABORTS({
    chunk_of(b)->size_word |= reserved_bit;
    mspace_bulk_free(m.msp, run, 2);
  });
  mspace_bulk_free(m.msp, run, 2);
  EXPECT_HEAP_OK(m.heap(), 0);
}

}  // namespace
