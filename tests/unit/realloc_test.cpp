// Resizing blocks in place and by moving, on ordinary and mapped chunks.
#include "core/platform.h"
#include "resize/resize.h"
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/resize_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

using namespace ko;

namespace {

using test::chunk_size;
using test::fill_pattern;
using test::pattern_intact;

// The sum of the mapping lengths of the mapped blocks among the given ones.
size_t mapped_total(std::initializer_list<const void*> blocks) {
  size_t t = 0;
  for (const void* b : blocks) t += test::mapped_length(b);
  return t;
}

class Realloc : public test::global_heap_test {};

// The four resize operations, as one signature.
struct resize_op {
  const char* name;
  std::function<void*(void*, size_t)> call;
  bool moves;
};

std::vector<resize_op> all_ops(mspace m) {
  return {
      {"korealloc", [](void* p, size_t n) { return korealloc(p, n); }, true},
      {"korealloc_in_place", [](void* p, size_t n) { return korealloc_in_place(p, n); }, false},
      {"mspace_realloc", [m](void* p, size_t n) { return mspace_realloc(m, p, n); }, true},
      {"mspace_realloc_in_place", [m](void* p, size_t n) { return mspace_realloc_in_place(m, p, n); }, false},
  };
}

TEST_F(Realloc, NullBlockAllocatesOrGivesNull) {
  void* a = korealloc(nullptr, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(chunk_size(a), 32u);
  mspace m = create_mspace(0, 1);
  void* b = mspace_realloc(m, nullptr, 100);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(chunk_size(b), chunk_size_for_request(100));
  errno = EDOM;
  EXPECT_EQ(korealloc_in_place(nullptr, 100), nullptr);
  EXPECT_EQ(mspace_realloc_in_place(m, nullptr, max_request), nullptr);
  EXPECT_EQ(errno, EDOM);
  kofree(a);
  mspace_free(m, b);
  EXPECT_HEAP_OK(heap_of(m), 0);
  destroy_mspace(m);
}

// A byte count no chunk can hold fails every form with ENOMEM and leaves the
// block as it was, ordinary or mapped.
TEST_F(Realloc, TooLargeSetsEnomemAndKeepsTheBlock) {
  mspace m = create_mspace(0, 1);
  for (const resize_op& op : all_ops(m)) {
    for (size_t bytes : {size_t(200), size_t(1) << 20}) {
      heap_state* heap = op.name[0] == 'm' ? heap_of(m) : h;
      void* p = heap == h ? komalloc(bytes) : mspace_malloc(m, bytes);
      ASSERT_NE(p, nullptr);
      fill_pattern(p, bytes, 3);
      size_t before = chunk_size(p);
      for (size_t n : {max_request, max_request + 1, ~size_t(0)}) {
        errno = 0;
        EXPECT_EQ(op.call(p, n), nullptr) << op.name << " " << n;
        EXPECT_EQ(errno, ENOMEM) << op.name;
      }
      EXPECT_EQ(chunk_size(p), before);
      EXPECT_TRUE(pattern_intact(p, bytes, 3)) << op.name;
      EXPECT_HEAP_OK(heap, mapped_total({p}));
      if (heap == h)
        kofree(p);
      else
        mspace_free(m, p);
    }
  }
  destroy_mspace(m);
}

// Shrinking keeps the block where it is; a rest of 32 bytes or more is cut
// off and given back, a smaller rest stays in the chunk.
TEST_F(Realloc, ShrinkInPlace) {
  struct shrink_case {
    size_t from, to, chunk_after;
  } cases[] = {
      {1000, 0, 32},      // a byte count of 0 shrinks to a minimum chunk
      {1000, 500, 512},   // 1008 -> 512: rest 496 cut off
      {1000, 990, 1008},  // needed 1008: same size
      {1000, 980, 1008},  // needed 992: a rest of 16 stays
      {100, 72, 80},      // 112 -> 80: a rest of exactly 32 is cut off
      {100, 88, 112},     // needed 96: a rest of 16 stays
  };
  for (const shrink_case& c : cases) {
    for (bool in_place : {false, true}) {
      void* p = komalloc(c.from);
      void* guard = komalloc(16);
      fill_pattern(p, c.from, 9);
      void* r = in_place ? korealloc_in_place(p, c.to) : korealloc(p, c.to);
      EXPECT_EQ(r, p) << c.from << " -> " << c.to;
      EXPECT_EQ(chunk_size(p), c.chunk_after) << c.from << " -> " << c.to;
      EXPECT_TRUE(pattern_intact(p, c.to < c.from ? c.to : c.from, 9));
      EXPECT_HEAP_OK(h, 0);
      kofree(p);
      kofree(guard);
    }
  }
}

// The block borders on the top: it may take all of the top but 16 bytes.
TEST_F(Realloc, GrowIntoTopKeepsSixteenBytesOfTop) {
  void* p = komalloc(100);
  ASSERT_EQ(chunk_at(chunk_of(p), chunk_size(p)), h->top);
  fill_pattern(p, 100, 1);
  size_t sum = chunk_size(p) + h->top_size;
  // Needed size sum: the whole top. Fails in place, korealloc moves.
  EXPECT_EQ(korealloc_in_place(p, sum - 8), nullptr);
  EXPECT_EQ(chunk_size(p), 112u);
  // Needed size sum - 16: fits.
  EXPECT_EQ(korealloc_in_place(p, sum - 24), p);
  EXPECT_EQ(chunk_size(p), sum - 16);
  EXPECT_EQ(h->top_size, 16u);
  EXPECT_EQ(h->top, chunk_at(chunk_of(p), sum - 16));
  EXPECT_TRUE(pattern_intact(p, 100, 1));
  EXPECT_HEAP_OK(h, 0);
  void* q = korealloc(p, sum - 8);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_TRUE(pattern_intact(q, 100, 1));
  EXPECT_HEAP_OK(h, 0);
}

// Layout a | x | spare | guard: x, 112 bytes, was split off a freed
// 1008-byte chunk, whose remainder of 896 bytes became the spare.
TEST_F(Realloc, GrowIntoSpare) {
  struct spare_case {
    size_t n;
    bool fits;
    size_t chunk_after, spare_after;
  } cases[] = {
      {500, true, 512, 496},     // the spare is split
      {968, true, 976, 32},      // the spare keeps a minimum chunk
      {984, true, 1008, 0},      // a leftover of 16 takes the whole spare
      {992, true, 1008, 0},      // needed 1008: the spare exactly
      {1001, false, 112, 896},   // needed 1024: 16 too many
  };
  for (const spare_case& c : cases) {
    test::scratch_heap f;
    f.alloc(100);
    void* b = f.alloc(1000);
    f.alloc(100);
    f.free(b);
    void* x = f.alloc(100);  // the smallest tree chunk, split
    ASSERT_EQ(x, b);
    ASSERT_EQ(f->spare, chunk_at(chunk_of(x), 112));
    ASSERT_EQ(f->spare_size, 896u);
    fill_pattern(x, 100, 5);
    EXPECT_EQ(mspace_realloc_in_place(f.msp, x, c.n), c.fits ? x : nullptr) << c.n;
    EXPECT_EQ(chunk_size(x), c.chunk_after) << c.n;
    EXPECT_EQ(f->spare_size, c.spare_after) << c.n;
    EXPECT_EQ(f->spare, c.spare_after != 0 ? chunk_at(chunk_of(x), c.chunk_after) : nullptr) << c.n;
    EXPECT_TRUE(pattern_intact(x, 100, 5));
    EXPECT_HEAP_OK(f.heap(), 0);
  }
}

// Layout a | b (free, in a bin) | guard: a grows into b only, whole when
// less than a minimum chunk would be left.
TEST_F(Realloc, GrowIntoFreeSuccessor) {
  struct next_case {
    size_t b_bytes, n;
    bool fits;
    size_t chunk_after;
  } cases[] = {
      {100, 184, true, 192},    // sum 224: a rest of 32 is cut off
      {100, 200, true, 224},    // needed 208: a rest of 16 stays
      {100, 216, true, 224},    // needed 224: exactly
      {100, 217, false, 112},   // needed 240
      {1000, 600, true, 608},   // a tree chunk; the rest of 512 back in a tree bin
      {1000, 1096, true, 1120}, // the whole tree chunk
  };
  for (const next_case& c : cases) {
    test::scratch_heap f;
    void* a = f.alloc(100);
    void* b = f.alloc(c.b_bytes);
    f.alloc(100);
    f.free(b);
    fill_pattern(a, 100, 7);
    EXPECT_EQ(mspace_realloc_in_place(f.msp, a, c.n), c.fits ? a : nullptr) << c.b_bytes << " " << c.n;
    EXPECT_EQ(chunk_size(a), c.chunk_after) << c.b_bytes << " " << c.n;
    EXPECT_TRUE(pattern_intact(a, 100, 7));
    EXPECT_HEAP_OK(f.heap(), 0);
  }
}

// Neither an in-use successor nor a free predecessor lets a block grow in
// place; the moving form copies it elsewhere and frees it.
TEST_F(Realloc, InUseSuccessorMovesTheBlock) {
  test::scratch_heap f;
  void* before = f.alloc(500);
  void* p = f.alloc(100);
  void* guard = f.alloc(100);
  f.free(before);
  fill_pattern(p, 100, 11);
  EXPECT_EQ(mspace_realloc_in_place(f.msp, p, 200), nullptr);
  EXPECT_EQ(chunk_size(p), 112u);
  EXPECT_TRUE(pattern_intact(p, 100, 11));
  void* q = mspace_realloc(f.msp, p, 200);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_TRUE(pattern_intact(q, 100, 11));
  // The old block was freed: it joined the spare left over from q's chunk.
  EXPECT_EQ(chunk_at(f->spare, f->spare_size), chunk_of(guard));
  EXPECT_HEAP_OK(f.heap(), 0);
  f.free(q);
  f.free(guard);
}

// When the block cannot grow in place and no new block can be had, the
// moving form gives null with the allocation's errno, and the block stays
// valid, unchanged and freeable.
TEST_F(Realloc, FailedCopyKeepsTheBlock) {
  void* p = komalloc(1000);
  void* guard = komalloc(16);
  fill_pattern(p, 1000, 17);
  test_hooks[os_call::sbrk].fail_all = true;
  test_hooks[os_call::mmap].fail_all = true;
  errno = 0;
  EXPECT_EQ(korealloc(p, 8 << 20), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(chunk_size(p), chunk_size_for_request(1000));
  EXPECT_TRUE(pattern_intact(p, 1000, 17));
  EXPECT_HEAP_OK(h, 0);
  reset_platform_hooks();
  kofree(p);
  kofree(guard);
  EXPECT_HEAP_OK(h, 0);
}

// Mapped blocks: resized by remapping, kept when close enough, moved into an
// ordinary chunk when they would become small.
class MappedRealloc : public Realloc {
 protected:
  static constexpr size_t bytes = 1 << 20;
  void SetUp() override {
    Realloc::SetUp();
    unit = mparams.granularity;
    fp_before = h->footprint;
    p = komalloc(bytes);
    ASSERT_TRUE(is_mapped(chunk_of(p)));
    fill_pattern(p, bytes, 13);
  }
  // Checks block after a resize to n bytes; the bytes kept through every
  // resize so far must be intact.
  void expect_sound(void* block, size_t n) {
    if (n < kept) kept = n;
    EXPECT_EQ(test::mapped_chunk_problems(block), "");
    EXPECT_GE(komalloc_usable_size(block), n);
    EXPECT_TRUE(pattern_intact(block, kept, 13));
    EXPECT_HEAP_OK(h, mapped_total({block}));
  }
  size_t unit = 0, fp_before = 0, kept = bytes;
  void* p = nullptr;
};

TEST_F(MappedRealloc, BecomingSmallMovesIntoAnOrdinaryChunk) {
  EXPECT_EQ(korealloc_in_place(p, 200), nullptr);
  void* q = korealloc(p, 200);
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(is_mapped(chunk_of(q)));
  EXPECT_TRUE(pattern_intact(q, 200, 13));
  EXPECT_EQ(h->footprint, fp_before);  // the mapping is gone
  EXPECT_HEAP_OK(h, 0);
}

// The keep rule: a chunk at least needed + 8 bytes large and at most two
// granularity units larger is kept as it is, with no system call.
TEST_F(MappedRealloc, KeepRule) {
  const size_t s = chunk_size(p);
  struct keep_case {
    size_t needed;
    bool kept;
  } cases[] = {
      {s - 16, true},
      {s - 2 * unit, true},
      {s - 2 * unit - 16, false},  // shrinks: remapped
      {s, false},                  // needs 8 more usable bytes: remapped
  };
  for (const keep_case& c : cases) {
    size_t n = c.needed - chunk_overhead;  // a byte count whose needed size is c.needed
    ASSERT_EQ(chunk_size_for_request(n), c.needed);
    uint64_t remaps = test_hooks[os_call::mremap].count;
    size_t fp = h->footprint;
    size_t len = test::mapped_length(p);
    void* q = korealloc(p, n);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(test_hooks[os_call::mremap].count - remaps, c.kept ? 0u : 1u) << c.needed;
    if (c.kept) {
      EXPECT_EQ(q, p);
      EXPECT_EQ(chunk_size(q), s);
    }
    EXPECT_EQ(h->footprint - fp, test::mapped_length(q) - len);
    expect_sound(q, n);
    p = q;
  }
}

TEST_F(MappedRealloc, GrowsAndShrinksByRemapping) {
  for (size_t n : {size_t(3) << 20, size_t(300000), size_t(5) << 20, size_t(1) << 20}) {
    size_t fp = h->footprint, len = test::mapped_length(p);
    void* q = korealloc(p, n);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(is_mapped(chunk_of(q)));
    EXPECT_EQ(test::mapped_length(q), align_up(chunk_size_for_request(n) + 63, mparams.page_size));
    EXPECT_EQ(h->footprint - fp, test::mapped_length(q) - len);
    EXPECT_GE(h->max_footprint, h->footprint);
    expect_sound(q, n);
    p = q;
  }
  kofree(p);
  EXPECT_EQ(h->footprint, fp_before);
}

// mremap failing: the in-place form gives null and keeps the block; the
// moving form copies into a new block (a fresh mapping, or with mapping
// failing too, the heap's own memory) and loses nothing.
TEST_F(MappedRealloc, RemapFailureFallsBackToCopying) {
  test_hooks[os_call::mremap].fail_all = true;
  errno = 4242;
  EXPECT_EQ(korealloc_in_place(p, 2 << 20), nullptr);
  EXPECT_EQ(errno, 4242) << "a refusal, not a failure to report";
  expect_sound(p, bytes);
  void* q = korealloc(p, 2 << 20);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_TRUE(is_mapped(chunk_of(q)));
  expect_sound(q, bytes);
  test_hooks[os_call::mmap].fail_all = true;
  void* r = korealloc(q, 3 << 20);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(is_mapped(chunk_of(r)));
  EXPECT_TRUE(pattern_intact(r, bytes, 13));
  EXPECT_HEAP_OK(h, 0);
}

// Growth by remapping takes memory from the system, so a footprint limit
// holds for it: the in-place form gives null, the moving form finds the
// copy refused as well, and the block stays as it was.
TEST_F(MappedRealloc, RemapHonoursTheFootprintLimit) {
  komalloc_set_footprint_limit(h->footprint + unit);
  uint64_t remaps = test_hooks[os_call::mremap].count;
  errno = EDOM;
  EXPECT_EQ(korealloc_in_place(p, 2 << 20), nullptr);
  EXPECT_EQ(korealloc(p, 2 << 20), nullptr);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(test_hooks[os_call::mremap].count, remaps);
  expect_sound(p, bytes);
  // 8 usable bytes more: a mapping one page longer, within the limit.
  size_t n = chunk_size(p) - chunk_overhead;
  void* q = korealloc(p, n);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(h->footprint, h->footprint_limit);
  expect_sound(q, n);
}

// An aligned mapped block lies far into its mapping. Its resized mapping
// holds that offset as well, so the block keeps its full size and stays
// inside its own mapping, wherever the mapping moves.
TEST_F(MappedRealloc, AlignedBlockKeepsItsOffsetWhenRemapped) {
  kofree(p);
  const size_t align = 64 << 10;
  void* a = test::deep_aligned_block([] { return komemalign(align, 300000); }, kofree, mparams.page_size);
  ASSERT_NE(a, nullptr);
  const size_t offset = chunk_of(a)->prior_size;
  fill_pattern(a, 300000, 13);
  for (size_t n : {size_t(600000), size_t(310000), size_t(270000), size_t(2) << 20, size_t(300000)}) {
    for (bool in_place : {true, false}) {
      void* q = in_place ? korealloc_in_place(a, n) : korealloc(a, n);
      if (q == nullptr) {
        ASSERT_TRUE(in_place);  // the mapping could not grow where it lies
        continue;
      }
      EXPECT_EQ(chunk_of(q)->prior_size, offset);
      EXPECT_GE(komalloc_usable_size(q), n);
      EXPECT_EQ(test::mapped_length(q) % mparams.page_size, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk_of(q)) % mparams.page_size, offset % mparams.page_size);
      EXPECT_TRUE(pattern_intact(q, n < 270000 ? n : 270000, 13));
      EXPECT_HEAP_OK(h, mapped_total({q}));
      // Writing the whole usable size must stay inside the mapping.
      memset(q, 0x5a, komalloc_usable_size(q));
      fill_pattern(q, 300000 < n ? 300000 : n, 13);
      a = q;
    }
  }
  kofree(a);
  EXPECT_EQ(h->footprint, fp_before);
}

// Each integrity test of the in-place resize ends the process, for the
// moving and the in-place form alike.
TEST_F(Realloc, CorruptBlocksAbort) {
  alignas(16) static size_t below_heap[8] = {0, 48 | in_use_bits, 0, 0, 0, 0, 0, 48 | in_use_bits};
  ASSERT_LT(reinterpret_cast<char*>(below_heap), h->lowest_address);
  struct corrupt_case {
    const char* what;
    std::function<void*()> block;
  } cases[] = {
      {"reads as free",
       [] {
         void* a = komalloc(100);
         komalloc(100);
         kofree(a);
         return a;
       }},
      {"below lowest_address", [] { return static_cast<void*>(&below_heap[2]); }},
      {"size leads nowhere",
       [] {
         void* a = komalloc(100);
         chunk_of(a)->size_word = in_use_bits;
         return a;
       }},
      {"successor does not know it in use",
       [] {
         void* a = komalloc(100);
         void* b = komalloc(100);
         chunk_of(b)->size_word &= ~prev_in_use_bit;
         return a;
       }},
  };
  for (const corrupt_case& c : cases) {
    EXPECT_ABORTS(korealloc(c.block(), 50)) << c.what;
    EXPECT_ABORTS(korealloc_in_place(c.block(), 500)) << c.what;
  }
}

}  // namespace
