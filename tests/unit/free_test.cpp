// Free: validation, coalescing with every kind of neighbour, placement,
// automatic trimming, the release countdown, and every abort path.
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include "release/release.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

TEST(Free, NullHasNoEffectAndTakesNoLock) {
  ASSERT_NE(komalloc(16), nullptr);
  scratch_heap m(1 * MiB, 1);
  // Both locks held by "someone": taking either would spin forever.
  _gm_.lock = 1;
  m->lock = 1;
  kofree(nullptr);
  mspace_free(m.msp, nullptr);
  mspace_free_lockless(nullptr);
  EXPECT_EQ(_gm_.lock, 1u);
  EXPECT_EQ(m->lock, 1u);
  _gm_.lock = 0;
  m->lock = 0;
  EXPECT_HEAP_OK(&_gm_, 0);
}

// A chunk X freed between every kind of neighbour. The layout, in address
// order: guard, before, X, after, guard; "after" may be the top instead.
enum class nb { in_use, binned, spare, top };

struct coalesce_case {
  nb before, after;
  size_t before_size, after_size;
};

const char* nb_name(nb k) {
  static const char* const names[] = {"in use", "binned", "spare", "top"};
  return names[static_cast<int>(k)];
}

TEST(Free, CoalescesWithEveryKindOfNeighbour) {
  const size_t x_size = 96;
  const coalesce_case cases[] = {
      {nb::in_use, nb::in_use, 64, 64}, {nb::in_use, nb::binned, 64, 64}, {nb::in_use, nb::spare, 64, 64},
      {nb::in_use, nb::top, 64, 0},     {nb::binned, nb::in_use, 64, 64}, {nb::binned, nb::binned, 64, 64},
      {nb::binned, nb::spare, 64, 64},  {nb::binned, nb::top, 64, 0},     {nb::spare, nb::in_use, 64, 64},
      {nb::spare, nb::binned, 64, 64},  {nb::spare, nb::top, 64, 0},      {nb::binned, nb::binned, 512, 512},
      {nb::in_use, nb::binned, 64, 400}, {nb::spare, nb::binned, 400, 64},
  };
  for (const coalesce_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << nb_name(c.before) << " " << c.before_size << ", after "
                                    << nb_name(c.after) << " " << c.after_size);
    scratch_heap m;
    m.chunk(32);
    // A spare before X: a chunk of 32 + its size, freed and split by a
    // 32-byte request, leaves the spare right before X.
    void* b = m.chunk(c.before == nb::spare ? c.before_size + 32 : c.before_size);
    // A spare after X: X and it are one chunk, freed and split by X's request.
    void* x = m.chunk(c.after == nb::spare ? x_size + c.after_size : x_size);
    void* a = nullptr;
    if (c.after != nb::top && c.after != nb::spare) a = m.chunk(c.after_size);
    if (c.after != nb::top) m.chunk(32);
    if (c.before == nb::spare) {
      m.free(b);
      m.chunk(32);
      b = static_cast<char*>(b) + 32;
      ASSERT_EQ(m->spare, chunk_of(b));
    }
    if (c.after == nb::spare) {
      m.free(x);
      ASSERT_EQ(m.chunk(x_size), x);
      ASSERT_EQ(m->spare, chunk_at(chunk_of(x), x_size));
    }
    if (c.before == nb::binned) m.free(b);
    if (c.after == nb::binned) m.free(a);
    ASSERT_HEAP_OK(m.heap(), 0);

    chunk* start = c.before == nb::in_use ? chunk_of(x) : chunk_of(b);
    size_t merged = x_size + (c.before == nb::in_use ? 0 : c.before_size) +
                    (c.after == nb::in_use || c.after == nb::top ? 0 : c.after_size);
    size_t top_size = m->top_size, countdown = m->release_countdown;
    uint32_t small_map = m->small_map;
    m.free(x);
    ASSERT_HEAP_OK(m.heap(), 0);
    if (c.after == nb::top) {
      EXPECT_EQ(m->top, start);
      EXPECT_EQ(m->top_size, top_size + merged);
      EXPECT_EQ(m->spare_size, 0u);
      EXPECT_EQ(m->spare, nullptr);
    } else if (c.before == nb::spare || c.after == nb::spare) {
      EXPECT_EQ(m->spare, start);
      EXPECT_EQ(m->spare_size, merged);
      if (c.after == nb::in_use) {
        EXPECT_EQ(m->small_map, small_map);  // no bin changes
      }
    } else {
      EXPECT_EQ(place_of(m.heap(), start), is_small(merged) ? place::small_bin : place::tree_bin);
      EXPECT_EQ(size_of(start), merged);
      chunk* next = chunk_at(start, merged);
      EXPECT_FALSE(prev_in_use(next));
      EXPECT_EQ(next->prior_size, merged);
      if (is_small(merged)) {
        EXPECT_EQ(small_bin_chunks(m.heap(), small_bin_index(merged)).front(), start);
      }
    }
    bool to_tree = c.after != nb::top && c.before != nb::spare && c.after != nb::spare && !is_small(merged);
    EXPECT_EQ(m->release_countdown, countdown - (to_tree ? 1 : 0));
  }
}

// Freeing the chunk below the top trims when the grown top is larger than
// trim_trigger, and not when it is equal.
TEST(Free, TrimsOnlyAboveTheTrigger) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  for (size_t slack : {size_t(0), size_t(1)}) {
    void* p = komalloc(100 * KiB);
    ASSERT_EQ(chunk_after(chunk_of(p)), _gm_.top);
    size_t grown = _gm_.top_size + chunk_size(p);
    size_t footprint = _gm_.footprint;
    uint64_t sbrks = calls_of(os_call::sbrk);
    _gm_.trim_trigger = grown - slack;
    kofree(p);
    if (slack == 0) {
      EXPECT_EQ(_gm_.footprint, footprint);
      EXPECT_EQ(calls_of(os_call::sbrk), sbrks);
    } else {
      EXPECT_LT(_gm_.footprint, footprint);
      EXPECT_LE(_gm_.top_size, 4096 + top_foot_size);
    }
    EXPECT_HEAP_OK(&_gm_, 0);
  }
}

TEST(Free, MappedChunkIsUnmappedAtOnce) {
  platform_reset hooks;
  ASSERT_NE(komalloc(16), nullptr);
  size_t footprint = _gm_.footprint;
  void* p = komalloc(300 * KiB);
  size_t len = mapped_length(p);
  ASSERT_NE(len, 0u);
  kofree(p);
  EXPECT_EQ(_gm_.footprint, footprint);
  EXPECT_EQ(test_hooks.last_unmap_length, len);
  // A failing munmap: the mapping stays, the footprint keeps counting it.
  p = komalloc(300 * KiB);
  test_hooks[os_call::munmap].fail_countdown = 1;
  kofree(p);
  EXPECT_EQ(_gm_.footprint, footprint + len);
  EXPECT_HEAP_OK(&_gm_, len);
}

TEST(Free, LocklessFreeCountsTheChunkSizeBeforeMerging) {
  void* before = komalloc(40);
  void* p = komalloc(40);  // a 48-byte chunk
  void* after = komalloc(40);
  komalloc(16);
  kofree(before);
  kofree(after);
  s_allocated_memory = 1000;
  mspace_free_lockless(p);
  EXPECT_EQ(s_allocated_memory, 952u);
  EXPECT_EQ(size_of(chunk_of(before)), 3 * 48u);  // it did merge
  EXPECT_HEAP_OK(&_gm_, 0);
}

// The 4095th free that ends in a tree bin runs the segment scan (which sets
// the countdown anew); the 4094th does not, and frees that end elsewhere do
// not bring it nearer.
TEST(Free, ReleaseCountdownRunsTheScanEvery4095TreeFrees) {
  scratch_heap m(4 * MiB);
  ASSERT_EQ(m->release_countdown, release_check_rate);
  std::vector<void*> large, small;
  for (size_t i = 0; i < release_check_rate; ++i) {
    large.push_back(m.chunk(256));
    small.push_back(m.chunk(32));
  }
  m.chunk(32);
  for (size_t i = 0; i + 1 < release_check_rate; ++i) {
    m.free(large[i]);  // into a tree bin, merged with free neighbours or not
    if (i % 2 == 1) m.free(small[i + 1]);  // between two in-use chunks: a small bin
  }
  EXPECT_EQ(m->release_countdown, 1u);
  EXPECT_HEAP_OK(m.heap(), 0);
  m.free(large.back());
  EXPECT_EQ(m->release_countdown, release_check_rate);
  EXPECT_HEAP_OK(m.heap(), 0);
}

// ---------------------------------------------------------------------------
// Abort paths. Each case corrupts what free checks, in a fresh heap.

alignas(16) unsigned char below_the_heap[64];  // static storage lies below every heap

TEST(FreeDeathTest, EveryCheckAborts) {
  struct row {
    const char* name;
    void (*run)();
  } rows[] = {
      {"block below lowest_address (global heap)",
       [] {
         komalloc(16);
         chunk_at(below_the_heap, 0)->size_word = 64 | in_use_bits;
         kofree(below_the_heap + 16);
       }},
      {"block below lowest_address (mspace)",
       [] {
         mspace m = create_mspace(0, 0);
         chunk_at(below_the_heap, 0)->size_word = 64 | in_use_bits;
         mspace_free(m, below_the_heap + 16);
       }},
      {"double free",
       [] {
         void* p = komalloc(100);
         komalloc(16);
         kofree(p);
         kofree(p);
       }},
      {"predecessor below lowest_address",
       [] {
         komalloc(16);
         void* p = komalloc(100);
         chunk* c = chunk_of(p);
         c->size_word &= ~prev_in_use_bit;
         c->prior_size = static_cast<size_t>(reinterpret_cast<char*>(c) - _gm_.lowest_address) + 16;
         kofree(p);
       }},
      {"next not above the chunk",
       [] {
         void* p = komalloc(100);
         chunk_of(p)->size_word = in_use_bits;  // size 0
         kofree(p);
       }},
      {"next wraps below the chunk",
       [] {
         void* p = komalloc(100);
         chunk_of(p)->size_word = (~size_t(0) & ~flag_bits) | in_use_bits;
         kofree(p);
       }},
      {"next does not mark the chunk in use",
       [] {
         void* p = komalloc(100);
         komalloc(16);
         chunk_after(chunk_of(p))->size_word &= ~prev_in_use_bit;
         kofree(p);
       }},
      {"corrupt bin links of a neighbour",
       [] {
         void* a = komalloc(100);
         void* b = komalloc(100);
         komalloc(16);
         kofree(a);
         chunk_of(a)->next_free = chunk_of(a);  // its bin no longer leads back
         kofree(b);
       }},
      {"corrupt tree links of a neighbour",
       [] {
         void* a = komalloc(1000);
         void* b = komalloc(100);
         komalloc(16);
         kofree(a);
         as_tree(chunk_of(a))->parent = reinterpret_cast<tree_chunk*>(below_the_heap);
         as_tree(chunk_of(a))->tree_index = 0;  // no longer the root of its bin
         kofree(b);
       }},
  };
  for (const row& r : rows) EXPECT_ABORTS(r.run()) << r.name;
}

}  // namespace
