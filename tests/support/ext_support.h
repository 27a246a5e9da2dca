// Small fixtures of the container extension's tests, which all work on the
// global heap.
#pragma once

#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/resize_fixtures.h"

#include "orvik_cont.h"

namespace ko::test {

// The extension's byte count, read as its queries read it.
inline uint64_t extension_count() { return __atomic_load_n(&s_allocated_memory, __ATOMIC_RELAXED); }

// A block whose chunk is exactly cs bytes, handed out by the extension.
inline void* ext_chunk(size_t cs) { return orvik_cont_malloc(request_for_chunk(cs)); }

// A mapped block of the global heap cut down by remapping from chunk size s
// and mapping length len: the count and the footprint (count and footprint
// before the cut) fell by exactly what was given back, the chunk is sound,
// and its first kept bytes, filled from seed, are intact.
inline void expect_mapped_cut(const void* p, size_t s, size_t len, size_t footprint, uint64_t count, size_t kept,
                              unsigned char seed) {
  EXPECT_EQ(count - extension_count(), s - chunk_size(p));
  EXPECT_EQ(footprint - _gm_.footprint, len - mapped_length(p));
  EXPECT_EQ(s - chunk_size(p), len - mapped_length(p));
  EXPECT_EQ(mapped_chunk_problems(p), "");
  EXPECT_TRUE(pattern_intact(p, kept, seed));
  EXPECT_HEAP_OK(&_gm_, mapped_length(p));
}

// Tests of the extension on a fresh global heap, with a guard chunk at its
// start. Every test frees what it built, so that at its end the heap is
// exactly as SetUp left it: the top back in place and the count where it
// started.
class ext_heap_test : public global_heap_test {
 protected:
  void SetUp() override {
    global_heap_test::SetUp();
    start_guard = komalloc(16);
    start_top = h->top;
    start_count = extension_count();
  }
  // Nothing built in the test is left behind and nothing was lost.
  void expect_all_back() {
    EXPECT_EQ(h->top, start_top);
    EXPECT_EQ(extension_count(), start_count);
    EXPECT_EQ(h->spare, nullptr);
    EXPECT_EQ(h->small_map, 0u);
    EXPECT_EQ(h->tree_map, 0u);
    EXPECT_HEAP_OK(h, 0);
  }
  void* start_guard = nullptr;
  chunk* start_top = nullptr;
  uint64_t start_count = 0;
};

// A block of block_chunk bytes from the extension with a free chunk of
// prev_chunk bytes just before it, kept in a bin (or as the spare), and an
// in-use guard after it. The bytes of the block are filled from seed 1.
struct block_after_free {
  void* lead = nullptr;   // in use, before the free chunk
  void* block = nullptr;  // the extension's block
  void* guard = nullptr;  // in use, after the block
  chunk* prev = nullptr;  // the free chunk before the block

  // as_spare: the free chunk is the heap's spare, cut off the end of a
  // larger free chunk; otherwise it lies in its bin.
  static block_after_free build(size_t prev_chunk, size_t block_chunk, bool as_spare = false) {
    block_after_free b;
    b.lead = komalloc(request_for_chunk(as_spare ? 32 + prev_chunk : prev_chunk));
    b.block = ext_chunk(block_chunk);
    b.guard = komalloc(16);
    fill_pattern(b.block, usable_size_of(chunk_of(b.block)), 1);
    kofree(b.lead);
    b.lead = as_spare ? komalloc(request_for_chunk(32)) : nullptr;
    b.prev = chunk_back(chunk_of(b.block), prev_chunk);
    return b;
  }
  // Gives back what build made; block may have moved down.
  void release(void* now_block) {
    orvik_cont_free(now_block);
    kofree(guard);
    kofree(lead);
  }
};

}  // namespace ko::test
