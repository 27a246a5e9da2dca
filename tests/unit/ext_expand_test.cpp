// In-place expansion of the container extension: forwards into the top, the
// spare or a free successor, backwards into a free predecessor by whole
// objects, mapped blocks by remapping without moving; the byte count follows
// every change of a chunk's size.
#include "ext/extension.h"
#include "support/block_pattern.h"
#include "support/ext_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t untouched = 0xdeadbeef;

// internal_grow_both_sides as the allocation command calls it: under the
// global heap's lock.
void* grow_both(unsigned command, void* block, size_t limit, size_t preferred, size_t* received, size_t object_size,
                int aim_preferred) {
  heap_lock_guard lock(&_gm_);
  return internal_grow_both_sides(command, block, limit, preferred, received, object_size,
                                  aim_preferred ? backward_aim::preferred : backward_aim::least);
}

class Expand : public ext_heap_test {};

// The chunk after the block is the spare, the remainder of a larger free
// chunk that the block was cut from; a guard follows the spare.
struct block_before_spare {
  void* block;
  void* guard;
  static block_before_spare build(size_t block_chunk, size_t spare_chunk) {
    void* y = komalloc(request_for_chunk(block_chunk + spare_chunk));
    void* guard = komalloc(16);
    kofree(y);
    void* block = ext_chunk(block_chunk);
    return {block, guard};
  }
};

enum class successor { spare, free_chunk, in_use };

// orvik_cont_grow towards a successor of each kind: any size between the
// two bounds, whole when less than a chunk would be left, never past the
// successor; success changes the count by the change of the chunk's size.
TEST_F(Expand, GrowForwardsIntoTheSuccessor) {
  struct grow_case {
    successor next;
    size_t next_chunk, min_bytes, max_bytes;
    int result;
    size_t chunk_after, next_after;  // next_after: the spare's size afterwards
  } cases[] = {
      {successor::spare, 896, 200, 400, 1, 416, 592},
      {successor::spare, 896, 1000, 1000, 1, 1008, 0},  // least is the sum: the whole spare
      {successor::spare, 896, 968, 984, 1, 1008, 0},    // 16 bytes would be left: whole
      {successor::spare, 896, 984, 4000, 1, 1008, 0},
      {successor::spare, 896, 1001, 4000, 0, 112, 896},
      {successor::free_chunk, 496, 200, 300, 1, 320, 0},  // the rest, 288 bytes, back to a bin
      {successor::free_chunk, 496, 590, 600, 1, 608, 0},  // least is the sum
      {successor::free_chunk, 496, 500, 580, 1, 608, 0},  // 16 bytes would be left: whole
      {successor::free_chunk, 496, 601, 700, 0, 112, 0},
      {successor::in_use, 0, 200, 300, 0, 112, 0},
  };
  for (const grow_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_bytes << ".." << c.max_bytes << " next " << c.next_chunk);
    void* block;
    void* guard;
    void* gap = nullptr;
    if (c.next == successor::spare) {
      block_before_spare b = block_before_spare::build(112, c.next_chunk);
      block = b.block;
      guard = b.guard;
      ASSERT_EQ(h->spare, chunk_at(chunk_of(block), 112));
      ASSERT_EQ(h->spare_size, c.next_chunk);
    } else {
      block = ext_chunk(112);
      gap = komalloc(c.next == successor::in_use ? 16 : request_for_chunk(c.next_chunk));
      guard = komalloc(16);
      if (c.next == successor::free_chunk) {
        kofree(gap);
        gap = nullptr;
      }
    }
    fill_pattern(block, 104, 3);
    uint64_t count = extension_count();
    size_t received = untouched;
    EXPECT_EQ(orvik_cont_grow(block, c.min_bytes, c.max_bytes, &received), c.result);
    EXPECT_EQ(chunk_size(block), c.chunk_after);
    EXPECT_EQ(received, c.result ? c.chunk_after - 8 : untouched);
    EXPECT_EQ(extension_count() - count, c.chunk_after - 112);
    if (c.next == successor::spare) {
      EXPECT_EQ(h->spare_size, c.next_after);
      EXPECT_EQ(h->spare, c.next_after ? chunk_at(chunk_of(block), c.chunk_after) : nullptr);
    }
    EXPECT_TRUE(pattern_intact(block, 104, 3));
    EXPECT_HEAP_OK(h, 0);
    orvik_cont_free(block);
    kofree(gap);
    kofree(guard);
    expect_all_back();
  }
}

// Into the top: all of it but 16 bytes at the most, and a least size of the
// whole sum fails.
TEST_F(Expand, GrowForwardsIntoTheTopKeepsSixteenBytes) {
  void* p = ext_chunk(112);
  ASSERT_EQ(chunk_after(chunk_of(p)), h->top);
  fill_pattern(p, 104, 5);
  const size_t sum = 112 + h->top_size;
  size_t received = untouched;
  EXPECT_EQ(orvik_cont_grow(p, sum - 8, sum + 4096, &received), 0);
  EXPECT_EQ(received, untouched);
  EXPECT_EQ(chunk_size(p), 112u);
  EXPECT_EQ(orvik_cont_grow(p, 200, 300, &received), 1);
  EXPECT_EQ(chunk_size(p), 320u);
  EXPECT_EQ(orvik_cont_grow(p, 320, sum + 4096, &received), 1);
  EXPECT_EQ(chunk_size(p), sum - 16);
  EXPECT_EQ(received, sum - 24);
  EXPECT_EQ(h->top_size, 16u);
  EXPECT_EQ(extension_count() - start_count, sum - 16);
  EXPECT_TRUE(pattern_intact(p, 104, 5));
  EXPECT_HEAP_OK(h, 0);
  // A block 32 or more bytes above max_bytes is cut down, still with 1.
  EXPECT_EQ(orvik_cont_grow(p, 50, 100, &received), 1);
  EXPECT_EQ(chunk_size(p), 112u);
  EXPECT_EQ(received, 104u);
  EXPECT_EQ(extension_count() - start_count, 112u);
  EXPECT_TRUE(pattern_intact(p, 100, 5));
  orvik_cont_free(p);
  expect_all_back();
}

// Calls that cannot be served change nothing: a null block, counts no block
// can have (with ENOMEM), bounds the wrong way round (which would otherwise
// cut the block below min_bytes and report success).
TEST_F(Expand, RefusedGrowthChangesNothing) {
  size_t received = untouched;
  EXPECT_EQ(orvik_cont_grow(nullptr, 10, 20, &received), 0);
  void* p = ext_chunk(512);
  fill_pattern(p, 504, 7);
  komalloc(16);
  const uint64_t count = extension_count();
  struct refused_case {
    size_t min_bytes, max_bytes;
    int err;
  } cases[] = {
      {100, max_request, ENOMEM},
      {max_request, ~size_t(0), ENOMEM},
      {~size_t(0), 100, ENOMEM},
      {400, 100, 0},
  };
  for (const refused_case& c : cases) {
    errno = 0;
    EXPECT_EQ(orvik_cont_grow(p, c.min_bytes, c.max_bytes, &received), 0) << c.min_bytes << " " << c.max_bytes;
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(received, untouched);
    EXPECT_EQ(chunk_size(p), 512u);
    EXPECT_EQ(extension_count(), count);
    // The command's growth attempts refuse such counts alike, leaving the
    // block's usable size as the received size.
    if (c.min_bytes <= c.max_bytes) {
      size_t got = 0;
      errno = 0;
      EXPECT_EQ(grow_both(cmd_grow_forward | cmd_grow_backward, p, c.min_bytes, c.max_bytes, &got, 1, 1), nullptr);
      EXPECT_EQ(errno, ENOMEM);
      EXPECT_EQ(got, 504u);
    }
  }
  EXPECT_TRUE(pattern_intact(p, 504, 7));
  EXPECT_EQ(extension_count(), count);
  EXPECT_HEAP_OK(h, 0);
}

// The command's growth: a block already holding limit_bytes is returned as it
// is; forward growth needs cmd_grow_forward, and a failed one leaves the
// block's usable size as the received size.
TEST_F(Expand, BothSidesForwardStep) {
  void* p = ext_chunk(112);
  void* guard = komalloc(16);
  fill_pattern(p, 104, 9);
  size_t received = 0;
  EXPECT_EQ(grow_both(cmd_grow_forward, p, 104, 4000, &received, 1, 1), p);
  EXPECT_EQ(received, 104u);
  EXPECT_EQ(chunk_size(p), 112u);
  kofree(guard);  // the block now borders on the top
  EXPECT_EQ(grow_both(cmd_grow_backward, p, 200, 300, &received, 1, 1), nullptr);
  EXPECT_EQ(received, 104u);
  EXPECT_EQ(grow_both(cmd_grow_forward, p, 200, 300, &received, 1, 0), p);
  EXPECT_EQ(chunk_size(p), 320u);
  EXPECT_EQ(received, 312u);
  EXPECT_EQ(extension_count() - start_count, 320u);
  EXPECT_TRUE(pattern_intact(p, 104, 9));
  orvik_cont_free(p);
  expect_all_back();
}

// Backward growth into a free predecessor: the front bytes are a whole
// number of units (lcm of the object size and 16) covering what the target
// lacks beyond the block's whole objects; the predecessor is split when a
// chunk is left, else taken whole when its size is a whole number of units.
TEST_F(Expand, GrowBackwardsByWholeObjects) {
  struct back_case {
    size_t object_size, block_chunk, prev_chunk;
    bool prev_is_spare;
    size_t limit, preferred;
    int aim_preferred;
    size_t front;  // 0: no growth
  } cases[] = {
      {1, 48, 64, false, 100, 100, 1, 64},      // lacks 60: 64, the whole predecessor
      {24, 48, 128, false, 96, 96, 1, 96},      // 24 whole, lacks 72, unit 48: split, 32 left
      {24, 48, 96, false, 96, 96, 1, 96},       // taken whole: 96 is two units
      {24, 48, 112, false, 96, 96, 1, 0},       // 112 is no whole number of units
      {24, 48, 80, false, 96, 96, 1, 0},        // too small
      {24, 48, 128, false, 100, 100, 1, 96},    // a target that is no multiple still moves by units
      {8, 112, 256, false, 200, 200, 1, 96},    // a tree chunk split, the rest to a small bin
      {64, 112, 512, false, 256, 256, 1, 192},  // 64 whole, lacks 192
      {12, 48, 160, false, 120, 120, 1, 96},    // unit 48: 36 whole, lacks 84
      {48, 112, 176, false, 240, 240, 1, 144},  // 96 whole, lacks 144: split leaving 32
      {3, 48, 96, false, 90, 90, 1, 96},        // unit 48: 39 whole, lacks 51
      {1, 48, 128, true, 100, 100, 1, 64},      // the spare, split: it stays the spare
      {1, 48, 64, true, 100, 100, 1, 64},       // the spare taken whole
      {1, 48, 48, false, 100, 100, 1, 0},       // too small
      {1, 48, 64, false, 60, 200, 0, 32},       // aiming at the least size
      {1, 48, 64, false, 60, 200, 1, 0},        // the preferred size does not fit
      {(size_t(1) << 62) + 1, 48, 64, false, 100, 100, 1, 0},  // a unit beyond any chunk
  };
  for (const back_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "object " << c.object_size << " block " << c.block_chunk << " prev "
                                    << c.prev_chunk << (c.prev_is_spare ? " (spare)" : "") << " target "
                                    << (c.aim_preferred ? c.preferred : c.limit));
    block_after_free b = block_after_free::build(c.prev_chunk, c.block_chunk, c.prev_is_spare);
    ASSERT_FALSE(prev_in_use(chunk_of(b.block)));
    ASSERT_EQ(chunk_of(b.block)->prior_size, c.prev_chunk);
    ASSERT_EQ(h->spare == b.prev, c.prev_is_spare);
    const size_t u = c.block_chunk - 8;
    uint64_t count = extension_count();
    size_t received = 0;
    void* r = grow_both(cmd_grow_backward, b.block, c.limit, c.preferred, &received, c.object_size, c.aim_preferred);
    char* old_start = static_cast<char*>(b.block);
    EXPECT_TRUE(pattern_intact(b.block, u, 1));
    if (c.front == 0) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(received, u);
      EXPECT_EQ(extension_count(), count);
      EXPECT_EQ(chunk_size(b.block), c.block_chunk);
      EXPECT_HEAP_OK(h, 0);
      b.release(b.block);
    } else {
      ASSERT_EQ(static_cast<char*>(r), old_start - c.front);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignment, 0u);
      EXPECT_EQ(c.front % c.object_size, 0u);
      EXPECT_EQ(received, u + c.front);
      EXPECT_GE(received, c.aim_preferred ? c.preferred : c.limit);
      EXPECT_EQ(chunk_size(r), c.block_chunk + c.front);
      EXPECT_EQ(extension_count() - count, c.front);
      size_t rest = c.prev_chunk - c.front;
      if (c.prev_is_spare) {
        EXPECT_EQ(h->spare, rest ? b.prev : nullptr);
        EXPECT_EQ(h->spare_size, rest);
      } else if (rest != 0) {
        EXPECT_EQ(place_of(h, b.prev), is_small(rest) ? place::small_bin : place::tree_bin);
      }
      EXPECT_HEAP_OK(h, 0);
      memmove(r, b.block, u);
      EXPECT_TRUE(pattern_intact(r, u, 1));
      b.release(r);
    }
    expect_all_back();
  }
}

// A block whose predecessor is in use, and a mapped block, never grow
// backwards.
TEST_F(Expand, NoBackwardGrowthWithoutAFreePredecessor) {
  void* p = ext_chunk(48);
  void* guard = komalloc(16);
  size_t received = 0;
  EXPECT_EQ(grow_both(cmd_grow_backward, p, 100, 100, &received, 1, 1), nullptr);
  EXPECT_EQ(received, 40u);
  void* m = orvik_cont_malloc(1 << 20);
  ASSERT_TRUE(is_mapped(chunk_of(m)));
  EXPECT_EQ(grow_both(cmd_grow_backward, m, 2 << 20, 2 << 20, &received, 1, 1), nullptr);
  EXPECT_EQ(received, usable_size_of(chunk_of(m)));
  orvik_cont_free(m);
  orvik_cont_free(p);
  kofree(guard);
  expect_all_back();
}

// Mapped blocks grow only by remapping where they lie. A refused remap
// leaves block, bytes and count alone; a block that already holds min_bytes
// when its mapping cannot reach max_bytes is kept whole, never remapped down
// to min_bytes; one far above max_bytes is remapped down to it.
TEST_F(Expand, MappedBlocksRemapInPlace) {
  const size_t bytes = 1 << 20;
  void* p = orvik_cont_malloc(bytes);
  ASSERT_TRUE(is_mapped(chunk_of(p)));
  const size_t s = chunk_size(p), len = mapped_length(p), footprint = h->footprint;
  const uint64_t count = extension_count();
  fill_pattern(p, bytes, 11);
  size_t received = untouched;

  test_hooks[os_call::mremap].fail_all = true;
  EXPECT_EQ(orvik_cont_grow(p, 2 << 20, 4 << 20, &received), 0);
  // 4 bytes more than the block's usable size: its chunk size already, but
  // not its room.
  EXPECT_EQ(orvik_cont_grow(p, s - 12, 4 << 20, &received), 0);
  EXPECT_EQ(received, untouched);
  EXPECT_EQ(grow_both(cmd_grow_forward, p, s - 12, 4 << 20, &received, 1, 1), nullptr);
  EXPECT_EQ(received, s - 16);
  EXPECT_EQ(chunk_size(p), s);
  EXPECT_EQ(extension_count(), count);
  reset_platform_hooks();
  received = untouched;

  // Only the attempt at max_bytes is refused.
  test_hooks[os_call::mremap].fail_countdown = 1;
  EXPECT_EQ(orvik_cont_grow(p, 300000, 4 << 20, &received), 1);
  EXPECT_EQ(calls_of(os_call::mremap), 1u);
  EXPECT_EQ(received, s - 16);
  EXPECT_EQ(chunk_size(p), s);
  EXPECT_EQ(mapped_length(p), len);
  EXPECT_EQ(h->footprint, footprint);
  EXPECT_EQ(extension_count(), count);
  EXPECT_TRUE(pattern_intact(p, bytes, 11));
  reset_platform_hooks();

  // Within two granularity units of max_bytes: kept, no system call.
  EXPECT_EQ(orvik_cont_grow(p, 1000, s - 16 - mparams.granularity, &received), 1);
  EXPECT_EQ(calls_of(os_call::mremap), 0u);
  EXPECT_EQ(chunk_size(p), s);

  const size_t to = 300000;
  EXPECT_EQ(orvik_cont_grow(p, 1000, to, &received), 1);
  EXPECT_EQ(mapped_length(p), align_up(chunk_size_for_request(to) + 63, mparams.page_size));
  EXPECT_EQ(received, chunk_size(p) - 16);
  expect_mapped_cut(p, s, len, footprint, count, to, 11);
  orvik_cont_free(p);
  EXPECT_EQ(h->footprint, footprint - len);
  expect_all_back();
}

// Every integrity test of the expansion ends the process: the block lies
// below the heap or reads free (also when its stale size would already hold
// the request), its size leads nowhere, its successor does not know it in
// use (forwards), its predecessor lies below the heap, or the object size
// cannot place whole objects (backwards).
TEST_F(Expand, CorruptBlocksAndBadObjectSizesAbort) {
  alignas(16) static size_t below_heap[8] = {0, 48 | in_use_bits, 0, 0, 0, 0, 0, 48 | in_use_bits};
  ASSERT_LT(reinterpret_cast<char*>(below_heap), h->lowest_address);
  size_t received = 0;
  auto freed = [] {
    void* a = ext_chunk(112);
    komalloc(16);
    orvik_cont_free(a);
    return a;
  };
  auto no_size = [] {
    void* a = ext_chunk(112);
    chunk_of(a)->size_word = in_use_bits;
    return a;
  };
  auto successor_unaware = [] {
    void* a = ext_chunk(112);
    void* b = komalloc(16);
    chunk_of(b)->size_word &= ~prev_in_use_bit;
    return a;
  };
  for (unsigned cmd : {unsigned(cmd_grow_forward), unsigned(cmd_grow_backward)}) {
    EXPECT_ABORTS(grow_both(cmd, &below_heap[2], 100, 100, &received, 1, 1));
    EXPECT_ABORTS(grow_both(cmd, freed(), 200, 200, &received, 1, 1));
    // The freed chunk's 104 bytes would hold 50: still no success.
    EXPECT_ABORTS(grow_both(cmd, freed(), 50, 50, &received, 1, 1));
    EXPECT_ABORTS(grow_both(cmd, no_size(), 50, 50, &received, 1, 1));
    EXPECT_ABORTS(orvik_cont_allocation_command(cmd | cmd_new_block, 1, 50, 50, &received, freed()));
  }
  EXPECT_ABORTS(grow_both(cmd_grow_forward, successor_unaware(), 200, 200, &received, 1, 1));
  EXPECT_ABORTS(orvik_cont_grow(successor_unaware(), 200, 200, &received));
  EXPECT_ABORTS(orvik_cont_grow(no_size(), 200, 200, &received));
  EXPECT_ABORTS(orvik_cont_grow(&below_heap[2], 200, 200, &received));
  EXPECT_ABORTS(orvik_cont_grow(freed(), 200, 200, &received));

  auto with_free_prev = [] { return block_after_free::build(128, 48).block; };
  EXPECT_ABORTS(grow_both(cmd_grow_backward, with_free_prev(), 96, 96, &received, 0, 1));
  EXPECT_ABORTS(grow_both(cmd_grow_backward, with_free_prev(), 100, 100, &received, 16, 1));
  EXPECT_ABORTS(grow_both(cmd_grow_backward, with_free_prev(), 96, 100, &received, 16, 1));
  EXPECT_ABORTS({
    void* p = with_free_prev();
    chunk_of(p)->prior_size = static_cast<size_t>(address_of(chunk_of(p)) - h->lowest_address) + 16;
    grow_both(cmd_grow_backward, p, 96, 96, &received, 1, 1);
  });
  // The same layout with sound arguments grows.
  for (size_t object_size : {16, 24}) {
    block_after_free b = block_after_free::build(128, 48);
    void* r = grow_both(cmd_grow_backward, b.block, 96, 100, &received, object_size, 0);
    EXPECT_NE(r, nullptr) << object_size;
    b.release(r);
  }
  expect_all_back();
}

}  // namespace
