// Chunk disposal: placement as free does it, but never a trim, never a
// step of the release countdown, and only the lower-bound checks.
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include "release/release.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024;

// Splits the in-use chunk of block p after its first keep bytes and hands
// the rest to disposal, as a resizing caller does.
chunk* dispose_tail(heap_state* h, void* p, size_t keep) {
  chunk* c = chunk_of(p);
  size_t rest = size_of(c) - keep;
  set_in_use_keep_prev(c, keep);
  chunk* r = chunk_at(c, keep);
  r->size_word = rest | in_use_bits;
  dispose_chunk(h, r, rest);
  return r;
}

TEST(Dispose, RemainderBeforeAnInUseChunkEntersItsBin) {
  for (size_t rest : {size_t(64), size_t(240), size_t(256), size_t(4096)}) {
    scratch_heap m;
    void* p = m.chunk(512 + rest);
    chunk* guard = chunk_of(m.chunk(32));
    chunk* r = dispose_tail(m.heap(), p, 512);
    EXPECT_EQ(place_of(m.heap(), r), is_small(rest) ? place::small_bin : place::tree_bin) << rest;
    EXPECT_EQ(size_of(r), rest);
    EXPECT_FALSE(prev_in_use(guard));
    EXPECT_EQ(guard->prior_size, rest);
    EXPECT_EQ(chunk_size(p), 512u);
    EXPECT_EQ(m->release_countdown, release_check_rate);
    EXPECT_HEAP_OK(m.heap(), 0);
  }
}

TEST(Dispose, RemainderJoinsTheTopWithoutTrimming) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  void* p = komalloc(200 * KiB);
  ASSERT_EQ(chunk_after(chunk_of(p)), _gm_.top);
  size_t footprint = _gm_.footprint, top_size = _gm_.top_size;
  uint64_t sbrks = calls_of(os_call::sbrk);
  _gm_.trim_trigger = 0;  // any top is above it
  chunk* r = dispose_tail(&_gm_, p, 32);
  EXPECT_EQ(_gm_.top, r);
  EXPECT_EQ(_gm_.top_size, top_size + chunk_size_for_request(200 * KiB) - 32);
  EXPECT_EQ(_gm_.footprint, footprint);
  EXPECT_EQ(calls_of(os_call::sbrk), sbrks);
  EXPECT_HEAP_OK(&_gm_, 0);
}

TEST(Dispose, PieceAboveTheSpareGrowsIt) {
  scratch_heap m;
  void* a = m.chunk(96);
  void* p = m.chunk(96);
  m.chunk(32);
  m.free(a);
  m.chunk(32);  // splits a: its upper 64 bytes become the spare, right below p
  ASSERT_EQ(m->spare, chunk_at(chunk_of(a), 32));
  uint32_t small_map = m->small_map, tree_map = m->tree_map;
  dispose_chunk(m.heap(), chunk_of(p), 96);
  EXPECT_EQ(m->spare, chunk_at(chunk_of(a), 32));
  EXPECT_EQ(m->spare_size, 64u + 96);
  EXPECT_EQ(m->small_map, small_map);
  EXPECT_EQ(m->tree_map, tree_map);
  EXPECT_HEAP_OK(m.heap(), 0);
}

TEST(Dispose, MappedChunkIsUnmapped) {
  platform_reset hooks;
  scratch_heap m(64 * KiB);
  size_t footprint = m->footprint;
  void* p = m.alloc(300 * KiB);  // more than the top holds: a mapping of its own
  chunk* c = chunk_of(p);
  size_t len = mapped_length(p);
  ASSERT_NE(len, 0u);
  ASSERT_EQ(len, size_of(c) + c->prior_size + 32);
  dispose_chunk(m.heap(), c, size_of(c));
  EXPECT_EQ(m->footprint, footprint);
  EXPECT_EQ(test_hooks.last_unmap_address, static_cast<void*>(c));
  EXPECT_EQ(test_hooks.last_unmap_length, len);
  EXPECT_HEAP_OK(m.heap(), 0);
}

TEST(Dispose, ManyTreeDisposalsNeverStartTheScan) {
  scratch_heap m;
  std::vector<void*> blocks;
  for (int i = 0; i < 5000; ++i) {
    blocks.push_back(m.chunk(256));
    m.chunk(32);
  }
  size_t trigger = m->trim_trigger;
  for (void* p : blocks) dispose_chunk(m.heap(), chunk_of(p), 256);
  EXPECT_EQ(m->release_countdown, release_check_rate);
  EXPECT_EQ(m->trim_trigger, trigger);
  EXPECT_HEAP_OK(m.heap(), 0);
}

TEST(DisposeDeathTest, LowerBoundChecks) {
  EXPECT_ABORTS({
    scratch_heap m;
    m.chunk(32);
    chunk* c = chunk_of(m.chunk(64));
    c->size_word &= ~prev_in_use_bit;
    c->prior_size = static_cast<size_t>(reinterpret_cast<char*>(c) - m->lowest_address) + 16;
    dispose_chunk(m.heap(), c, 64);
  });
  EXPECT_ABORTS({
    scratch_heap m;
    chunk* c = chunk_of(m.chunk(64));
    // A size whose successor wraps around to below lowest_address.
    size_t to_below = static_cast<size_t>(reinterpret_cast<char*>(c) - m->lowest_address) + 16;
    dispose_chunk(m.heap(), c, size_t(0) - to_below);
  });
}

}  // namespace
