// Statistics and checks of the container extension: the walked figures
// against the heap's own bookkeeping and an independent walk, the counter
// queries, block sizes, and the pass-through trimming and tuning.
#include "core/platform.h"
#include "support/heap_checker.h"
#include "support/resize_fixtures.h"
#include "support/test_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024;

// The free bytes of the heap besides the top and the number of free chunks,
// by the test's own walk.
struct free_figures {
  size_t bytes = 0;
  size_t count = 0;
};
free_figures free_besides_top(heap_state* h) {
  free_figures f;
  for (const walked_chunk& w : walk_chunks(h)) {
    if (!w.in_use && w.at != h->top) {
      f.bytes += w.size;
      ++f.count;
    }
  }
  return f;
}

// What bytes_in_use must be: everything the heap holds but the top, its
// foot and the free chunks.
size_t expected_in_use(heap_state* h) {
  return h->footprint - h->top_size - top_foot_size - free_besides_top(h).bytes;
}

// Before the heap has any memory every figure is 0 and nothing is out.
TEST(ExtStats, FreshHeapHasZeroFigures) {
  ASSERT_EQ(_gm_.top, nullptr);
  extension_stats s = orvik_cont_malloc_stats();
  EXPECT_EQ(s.peak_footprint, 0u);
  EXPECT_EQ(s.current_footprint, 0u);
  EXPECT_EQ(s.bytes_in_use, 0u);
  EXPECT_EQ(orvik_cont_allocated_memory(), 0u);
  EXPECT_EQ(orvik_cont_in_use_memory(), 0u);
  EXPECT_EQ(orvik_cont_all_deallocated(), 1);
  EXPECT_EQ(orvik_cont_footprint(), 0u);
  EXPECT_EQ(_gm_.top, nullptr);  // the queries took no memory
  EXPECT_NE(mparams.magic, 0u);  // but set up the parameters
}

TEST(ExtStats, MallocCheckSetsUpTheParameters) {
  ASSERT_EQ(mparams.magic, 0u);
  EXPECT_EQ(orvik_cont_malloc_check(), 1);
  EXPECT_NE(mparams.magic, 0u);
  EXPECT_EQ(_gm_.top, nullptr);
}

class ExtStatsOnHeap : public global_heap_test {};

// Blocks of every family are in use, mapped chunks included; only the
// extension's are counted. A 100-byte block has a 112-byte chunk.
TEST_F(ExtStatsOnHeap, InUseFiguresAndTheCounter) {
  extension_stats s0 = orvik_cont_malloc_stats();
  EXPECT_EQ(s0.current_footprint, _gm_.footprint);
  EXPECT_EQ(s0.peak_footprint, _gm_.max_footprint);
  EXPECT_EQ(s0.bytes_in_use, expected_in_use(&_gm_));

  test_chain c;
  ASSERT_EQ(orvik_cont_multialloc_nodes(1, 100, 0, &c), 1);
  EXPECT_EQ(orvik_cont_in_use_memory(), 112u);
  EXPECT_EQ(orvik_cont_all_deallocated(), 0);
  EXPECT_EQ(orvik_cont_malloc_stats().bytes_in_use, s0.bytes_in_use + 112);

  void* small = komalloc(1000);
  void* mapped = komalloc(mparams.map_threshold + 10 * KiB);
  ASSERT_TRUE(is_mapped(chunk_of(mapped)));
  extension_stats s = orvik_cont_malloc_stats();
  EXPECT_EQ(s.bytes_in_use, s0.bytes_in_use + 112 + 1008 + mapped_length(mapped));
  EXPECT_EQ(s.current_footprint, _gm_.footprint);
  EXPECT_EQ(orvik_cont_in_use_memory(), 112u);
  EXPECT_EQ(orvik_cont_footprint(), _gm_.footprint);
  size_t peak = s0.current_footprint + mapped_length(mapped);

  kofree(mapped);
  kofree(small);
  orvik_cont_multidealloc(&c);
  EXPECT_EQ(orvik_cont_in_use_memory(), 0u);
  EXPECT_EQ(orvik_cont_all_deallocated(), 1);
  s = orvik_cont_malloc_stats();
  EXPECT_EQ(s.bytes_in_use, s0.bytes_in_use);
  EXPECT_GE(s.peak_footprint, peak);
}

// Free chunks in bins and the spare are not in use; allocated_memory is a
// further 80 bytes below bytes_in_use for each of them.
TEST_F(ExtStatsOnHeap, FreeChunksBesidesTheTop) {
  komalloc(1000);
  void* a = komalloc(500);
  komalloc(16);
  void* b = komalloc(100);
  komalloc(16);
  size_t in_use = orvik_cont_malloc_stats().bytes_in_use;
  kofree(a);
  kofree(b);
  ASSERT_EQ(free_besides_top(&_gm_).count, 2u);
  extension_stats s = orvik_cont_malloc_stats();
  EXPECT_EQ(s.bytes_in_use, in_use - 512 - 112);
  EXPECT_EQ(s.bytes_in_use, expected_in_use(&_gm_));
  EXPECT_EQ(orvik_cont_allocated_memory(), s.bytes_in_use - 160);
}

// Many small free chunks between small blocks: 80 bytes for each would take
// allocated_memory below zero; it stays at 0 instead of wrapping.
TEST_F(ExtStatsOnHeap, AllocatedMemoryNeverWraps) {
  std::vector<void*> blocks;
  for (int i = 0; i < 2000; ++i) blocks.push_back(komalloc(16));
  for (size_t i = 0; i < blocks.size(); i += 2) kofree(blocks[i]);
  extension_stats s = orvik_cont_malloc_stats();
  ASSERT_LT(s.bytes_in_use, 1000 * top_foot_size);
  EXPECT_EQ(orvik_cont_allocated_memory(), 0u);
  EXPECT_EQ(s.bytes_in_use, expected_in_use(&_gm_));
}

// A heap of several segments: with sbrk refused the heap grows by mappings,
// which a spacer keeps apart, and the walk covers every segment up to its
// closing fenceposts.
TEST(ExtStats, WalkCoversEverySegment) {
  platform_reset hooks;
  test_hooks[os_call::sbrk].fail_all = true;
  std::vector<void*> blocks;
  std::vector<std::unique_ptr<address_spacer>> spacers;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 20; ++i) blocks.push_back(komalloc(100 + 50 * i));
    spacers.push_back(std::make_unique<address_spacer>());
    blocks.push_back(komalloc(_gm_.top_size + 8 * KiB));  // a new segment apart from the others
  }
  ASSERT_GE(segment_count(&_gm_), 2u);
  for (size_t i = 0; i < blocks.size(); i += 3) kofree(blocks[i]);
  ASSERT_GT(free_besides_top(&_gm_).count, 10u);
  extension_stats s = orvik_cont_malloc_stats();
  EXPECT_EQ(s.current_footprint, _gm_.footprint);
  EXPECT_EQ(s.bytes_in_use, expected_in_use(&_gm_));
  free_figures f = free_besides_top(&_gm_);
  EXPECT_EQ(orvik_cont_allocated_memory(), s.bytes_in_use - 80 * f.count);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// A walking query that meets a corrupt header ends the process, under the
// lock, rather than looping on a size of 0 or reading past a segment: in
// the top's segment a chunk of size 0, of a size no chunk has, or one that
// runs past the top; in a closed segment a chunk that runs past its end, or
// closing fenceposts written over.
TEST(ExtStats, CorruptHeadersEndTheWalk) {
  platform_reset hooks;
  test_hooks[os_call::sbrk].fail_all = true;
  komalloc(100);
  address_spacer spacer;
  komalloc(_gm_.top_size + 8 * KiB);  // a new segment apart; the first is closed
  void* last = komalloc(100);         // just below the top
  ASSERT_EQ(segment_count(&_gm_), 2u);
  segment_record* closed = _gm_.first_segment.next;
  ASSERT_FALSE(segment_holds(closed, _gm_.top));
  size_t* fencepost = reinterpret_cast<size_t*>(address_of(closed) + 40);  // its record chunk's successor
  ASSERT_EQ(*fencepost, fencepost_head);
  chunk* in_top_segment = chunk_of(last);
  chunk* in_closed = first_chunk_of(closed);
  size_t to_top = static_cast<size_t>(address_of(_gm_.top) - address_of(in_top_segment));
  struct corruption {
    const char* what;
    size_t* word;
    size_t value;
  } cases[] = {
      {"size 0", &in_top_segment->size_word, in_use_bits},
      {"size 0, reading free", &in_top_segment->size_word, prev_in_use_bit},
      {"size of no chunk", &in_top_segment->size_word, 120 | in_use_bits},
      {"past the top", &in_top_segment->size_word, (to_top + 32) | in_use_bits},
      {"past its segment", &in_closed->size_word, (closed->size + 16) | in_use_bits},
      {"fencepost overwritten", fencepost, 0},
  };
  for (const corruption& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ABORTS({
      *c.word = c.value;
      orvik_cont_malloc_stats();
    });
    EXPECT_ABORTS({
      *c.word = c.value;
      orvik_cont_allocated_memory();
    });
  }
  EXPECT_EQ(orvik_cont_malloc_stats().bytes_in_use, expected_in_use(&_gm_));
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Usable and chunk sizes of ordinary and mapped blocks; 0 for null.
TEST_F(ExtStatsOnHeap, BlockSizes) {
  void* ordinary = komalloc(request_for_chunk(48));
  void* mapped = komalloc(mparams.map_threshold);
  ASSERT_TRUE(is_mapped(chunk_of(mapped)));
  size_t s = size_of(chunk_of(mapped));
  struct size_case {
    const void* block;
    size_t usable, chunk;
  } cases[] = {{ordinary, 40, 48}, {mapped, s - 16, s}, {nullptr, 0, 0}};
  for (const size_case& c : cases) {
    EXPECT_EQ(orvik_cont_size(c.block), c.usable) << c.block;
    EXPECT_EQ(orvik_cont_chunksize(c.block), c.chunk) << c.block;
  }
}

TEST_F(ExtStatsOnHeap, TrimGivesBackTheTop) {
  void* big = komalloc(200 * KiB);
  komallopt(KO_M_TRIM_THRESHOLD, -1);
  kofree(big);
  size_t footprint = _gm_.footprint;
  EXPECT_EQ(orvik_cont_trim(0), 1);
  EXPECT_LT(_gm_.footprint, footprint);
  EXPECT_EQ(orvik_cont_trim(0), 0);
  EXPECT_EQ(orvik_cont_trim(max_request), 0);
}

TEST_F(ExtStatsOnHeap, MalloptFollowsTheSameRule) {
  size_t page = mparams.page_size;
  struct opt_case {
    int number, value, result;
  } cases[] = {
      {KO_M_GRANULARITY, static_cast<int>(page / 2), 0},
      {KO_M_GRANULARITY, static_cast<int>(page * 3), 0},
      {KO_M_GRANULARITY, static_cast<int>(page * 4), 1},
      {KO_M_TRIM_THRESHOLD, -1, 1},
      {KO_M_MMAP_THRESHOLD, 1 << 20, 1},
      {7, 1, 0},
  };
  for (const opt_case& c : cases) EXPECT_EQ(orvik_cont_mallopt(c.number, c.value), c.result) << c.number << " " << c.value;
  EXPECT_EQ(mparams.granularity, page * 4);
  EXPECT_EQ(mparams.trim_threshold, ~size_t(0));
  EXPECT_EQ(mparams.map_threshold, size_t(1) << 20);
}

}  // namespace
