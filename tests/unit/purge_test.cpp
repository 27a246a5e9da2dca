// The page purge: the pages inside free chunks leave the process (resident
// size, measured in a child), in the break and in mapped segments; the
// chunks stay where they are and keep what the program writes once they
// are reused; the marks spare the work of a second pass; a refused call
// changes nothing but the figure; a corrupt tree link ends the process;
// and the heaps called by name do not purge when trimmed.
#include "support/block_pattern.h"
#include "support/child_run.h"
#include "support/heap_checker.h"
#include "support/resident_size.h"
#include "support/test_heap.h"

#include "release/release.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;
constexpr size_t page = 4096;

// The heap under test: the global one, whose memory is the break, or a
// separate one on mappings.
enum class segment_kind { in_break, mapped };

// A heap with blocks of 60 KiB between small guards, all written; freeing
// the large ones leaves 60 KiB chunks in the tree bins, each with whole
// pages beyond its bookkeeping.
struct layout {
  static constexpr int count = 64;
  explicit layout(segment_kind k) : kind(k) {
    if (kind == segment_kind::mapped) mspace_heap = create_mspace(16 * MiB, 0);
    h = mspace_heap != nullptr ? heap_of(mspace_heap) : &_gm_;
    if (kind == segment_kind::in_break) {
      init_mparams();
      mparams.trim_threshold = size_t(1) << 40;  // no trim in the middle of a test
    }
    for (int i = 0; i < count; ++i) {
      large.push_back(alloc(60 * KiB));
      guards.push_back(alloc(32));
      memset(large.back(), 0xA5, 60 * KiB);
    }
  }
  ~layout() {
    if (mspace_heap != nullptr) destroy_mspace(mspace_heap);
  }
  void* alloc(size_t n) { return mspace_heap != nullptr ? mspace_malloc(mspace_heap, n) : komalloc(n); }
  void release(void* p) { mspace_heap != nullptr ? mspace_free(mspace_heap, p) : kofree(p); }
  void free_large() {
    for (void*& p : large) release(p), p = nullptr;
  }
  // The pages inside each freed 60 KiB chunk: at least 13 whole ones.
  static constexpr size_t least_released = size_t(count) * 13 * page;

  segment_kind kind;
  mspace mspace_heap = nullptr;
  heap_state* h;
  std::vector<void*> large, guards;
};

class PurgeSegments : public testing::TestWithParam<segment_kind> {};

TEST_P(PurgeSegments, FreePagesLeaveTheProcessAndTheChunksStay) {
  child_outcome o = run_in_child([&](int) {
    layout l(GetParam());
    l.free_large();
    size_t footprint = l.h->footprint;
    std::vector<chunk*> binned;
    for (unsigned i = 0; i < tree_bin_count; ++i)
      for (chunk* c : tree_bin_chunks(l.h, i)) binned.push_back(c);
    size_t before = resident_bytes();
    purge_result r = purge_free_pages(l.h, purge_mode::all);
    size_t after = resident_bytes();
    if (r.released < layout::least_released) child_fails("released %zu bytes", r.released);
    // Nearly all the pages the program wrote leave the resident set (the
    // rest of the release is an untouched top).
    if (before < after || before - after < layout::least_released - layout::least_released / 8)
      child_fails("resident %zu before, %zu after, %zu released", before, after, r.released);
    if (l.h->footprint != footprint) child_fails("the footprint changed");
    for (chunk* c : binned)
      if (place_of(l.h, c) != place::tree_bin) child_fails("a chunk left its bin");
    std::string problems = heap_problems(l.h);
    if (!problems.empty()) child_fails("%s", problems.c_str());
  });
  EXPECT_TRUE(o.passed) << o.output;
}

INSTANTIATE_TEST_SUITE_P(Purge, PurgeSegments, testing::Values(segment_kind::in_break, segment_kind::mapped),
                         [](const testing::TestParamInfo<segment_kind>& i) {
                           return i.param == segment_kind::in_break ? "Break" : "Mapped";
                         });

// An idle pass releases only what an earlier pass saw free; a chunk released
// once costs no call again until it changes (here: merges with a neighbour).
TEST(Purge, IdlePassesReleaseWhatStayedFreeAndOnlyOnce) {
  platform_reset hooks;
  scratch_heap m(16 * MiB);
  void* a = m.alloc(60 * KiB);
  void* guard = m.alloc(32);
  void* b = m.alloc(60 * KiB);
  void* guard2 = m.alloc(32);
  m.free(a);

  purge_result first = purge_free_pages(m.heap(), purge_mode::idle);
  EXPECT_EQ(first.released, 0u);
  EXPECT_GE(first.waiting, 13 * page);
  EXPECT_EQ(calls_of(os_call::madvise), 0u);

  purge_result second = purge_free_pages(m.heap(), purge_mode::idle);
  EXPECT_GE(second.released, 13 * page);
  uint64_t calls = calls_of(os_call::madvise);
  EXPECT_GE(calls, 1u);

  // The top alone may be released again; the chunk in its bin is not.
  purge_free_pages(m.heap(), purge_mode::idle);
  purge_free_pages(m.heap(), purge_mode::all);
  EXPECT_LE(calls_of(os_call::madvise), calls + 2);

  // Merged with b, the chunk is new to its bin: seen first, released after.
  calls = calls_of(os_call::madvise);
  m.free(guard);
  m.free(b);
  purge_result merged = purge_free_pages(m.heap(), purge_mode::idle);
  EXPECT_GE(merged.waiting, 28 * page);
  EXPECT_GE(purge_free_pages(m.heap(), purge_mode::idle).released, 28 * page);
  EXPECT_GT(calls_of(os_call::madvise), calls);
  EXPECT_HEAP_OK(m.heap(), 0);
  m.free(guard2);
}

// The top changes in place, so an idle pass releases it again each time it
// finds it unchanged; a settled pass believes its mark and makes no call,
// yet still sees a top that did change, and releases it the pass after.
TEST(Purge, SettledPassesLeaveAReleasedTopAlone) {
  platform_reset hooks;
  scratch_heap m(16 * MiB);
  m.free(m.alloc(200 * KiB));  // the top now holds 200 KiB of written pages
  purge_free_pages(m.heap(), purge_mode::idle);
  EXPECT_GE(purge_free_pages(m.heap(), purge_mode::idle).released, 40 * page);
  uint64_t calls = calls_of(os_call::madvise);

  purge_result settled = purge_free_pages(m.heap(), purge_mode::settled);
  EXPECT_EQ(settled.released + settled.waiting, 0u);
  EXPECT_EQ(calls_of(os_call::madvise), calls);
  purge_free_pages(m.heap(), purge_mode::idle);
  EXPECT_EQ(calls_of(os_call::madvise), calls + 1) << "the unchanged top, once more";

  void* kept = m.alloc(100 * KiB);
  fill_pattern(kept, 100 * KiB, 7);
  EXPECT_GE(purge_free_pages(m.heap(), purge_mode::settled).waiting, 20 * page);
  EXPECT_GE(purge_free_pages(m.heap(), purge_mode::settled).released, 20 * page);
  EXPECT_TRUE(pattern_intact(kept, 100 * KiB, 7));
  EXPECT_HEAP_OK(m.heap(), 0);
  m.free(kept);
}

// Released chunks handed out again, split, written, freed and merged: every
// byte the program wrote reads back, and so do the blocks that were never
// freed; calloc's blocks from them are zero.
TEST_P(PurgeSegments, ReusedChunksKeepWhatIsWritten) {
  layout l(GetParam());
  for (size_t i = 0; i < l.guards.size(); ++i) fill_pattern(l.guards[i], 32, 1000 + i);
  l.free_large();
  ASSERT_GE(purge_free_pages(l.h, purge_mode::all).released, layout::least_released);

  struct block {
    void* p;
    size_t n;
    uint64_t seed;
  };
  std::vector<block> blocks;
  const size_t sizes[] = {100, 5000, 20 * KiB, 300, 40 * KiB, 9000, 64 * KiB, 2 * KiB};
  uint64_t seed = 1;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : sizes) {
      void* p = l.alloc(n);
      ASSERT_NE(p, nullptr);
      fill_pattern(p, n, seed);
      blocks.push_back({p, n, seed++});
    }
    // Every other block goes back, to merge with its neighbours, and the
    // merged chunks are released once more.
    for (size_t i = blocks.size() - 1; i < blocks.size(); i -= 2) {
      l.release(blocks[i].p);
      blocks.erase(blocks.begin() + static_cast<long>(i));
    }
    purge_free_pages(l.h, round % 2 == 0 ? purge_mode::all : purge_mode::idle);
    ASSERT_HEAP_OK(l.h, 0);
  }
  void* zeroed = l.kind == segment_kind::mapped ? mspace_calloc(l.mspace_heap, 1, 50 * KiB) : kocalloc(1, 50 * KiB);
  ASSERT_NE(zeroed, nullptr);
  const std::vector<char> zeros(50 * KiB, 0);
  EXPECT_EQ(memcmp(zeroed, zeros.data(), zeros.size()), 0);
  for (const block& b : blocks) EXPECT_TRUE(pattern_intact(b.p, b.n, b.seed)) << b.n << " bytes, seed " << b.seed;
  for (size_t i = 0; i < l.guards.size(); ++i) EXPECT_TRUE(pattern_intact(l.guards[i], 32, 1000 + i));
  EXPECT_HEAP_OK(l.h, 0);
}

// The system refusing the call changes nothing but the figure: the same
// chunks in the same places, the same footprint, a sound heap; and the
// chunks go back once the system accepts again.
TEST(Purge, RefusedCallChangesNothingButTheFigure) {
  platform_reset hooks;
  scratch_heap m(16 * MiB);
  std::vector<void*> keep, freed;
  for (int i = 0; i < 8; ++i) {
    freed.push_back(m.alloc(60 * KiB));
    keep.push_back(m.alloc(32));
  }
  for (void* p : freed) m.free(p);
  std::vector<walked_chunk> layout_before = walk_chunks(m.heap());
  size_t footprint = m->footprint;
  test_hooks[os_call::madvise].fail_all = true;
  for (purge_mode mode : {purge_mode::idle, purge_mode::idle, purge_mode::all}) {
    EXPECT_EQ(purge_free_pages(m.heap(), mode).released, 0u);
    EXPECT_EQ(test_hooks.released_page_bytes, 0u);
  }
  EXPECT_GE(calls_of(os_call::madvise), 8u);
  std::vector<walked_chunk> layout_after = walk_chunks(m.heap());
  ASSERT_EQ(layout_before.size(), layout_after.size());
  for (size_t i = 0; i < layout_before.size(); ++i) {
    EXPECT_EQ(layout_before[i].at, layout_after[i].at);
    EXPECT_EQ(layout_before[i].size, layout_after[i].size);
    EXPECT_EQ(layout_before[i].in_use, layout_after[i].in_use);
  }
  EXPECT_EQ(m->footprint, footprint);
  EXPECT_HEAP_OK(m.heap(), 0);

  test_hooks[os_call::madvise].fail_all = false;
  EXPECT_GE(purge_free_pages(m.heap(), purge_mode::idle).released, 8 * 13 * page);
  for (void* p : keep) m.free(p);
}

// A heap on the caller's memory leaves its pages alone: they are the
// caller's to keep resident or not.
TEST(Purge, LeavesCallersMemoryAlone) {
  platform_reset hooks;
  std::vector<char> buffer(4 * MiB);
  mspace msp = create_mspace_with_base(buffer.data(), buffer.size(), 0);
  ASSERT_NE(msp, nullptr);
  void* p = mspace_malloc(msp, 256 * KiB);
  void* guard = mspace_malloc(msp, 32);
  mspace_free(msp, p);
  purge_result r = purge_free_pages(heap_of(msp), purge_mode::all);
  EXPECT_EQ(r.released, 0u);
  EXPECT_EQ(calls_of(os_call::madvise), 0u);
  mspace_free(msp, guard);
  destroy_mspace(msp);
}

// komalloc_trim and mspace_trim give back what they always gave back, the
// top's surplus and empty segments, with the same results, and release no
// pages inside free chunks: a heap whose only spare memory is free chunks
// and a top in its first segment has nothing to trim.
TEST(Purge, TrimByNameReleasesNoFreePages) {
  platform_reset hooks;
  scratch_heap m(16 * MiB);
  void* p = m.alloc(60 * KiB);
  void* guard = m.alloc(32);
  m.free(p);
  EXPECT_EQ(mspace_trim(m.msp, 0), 0);
  void* q = komalloc(60 * KiB);
  void* gguard = komalloc(32);
  kofree(q);
  komalloc_trim(0);
  EXPECT_EQ(calls_of(os_call::madvise), 0u);
  m.free(guard);
  kofree(gguard);
}

using PurgeDeathTest = testing::Test;

// A tree link overwritten after its chunk was freed would have the purge
// release pages of memory in use: the walk ends the process instead.
TEST(PurgeDeathTest, CorruptTreeLinkEndsTheProcess) {
  EXPECT_ABORTS({
    scratch_heap m(16 * MiB);
    void* a = m.alloc(60 * KiB);
    void* guard = m.alloc(32);
    void* b = m.alloc(62 * KiB);  // the same tree bin, another size: a child of a
    void* guard2 = m.alloc(32);
    void* live = m.alloc(60 * KiB);
    m.free(a);
    m.free(b);
    tree_chunk* t = as_tree(chunk_of(a));
    tree_chunk*& link = t->child[0] != nullptr ? t->child[0] : t->child[1];
    link = as_tree(chunk_of(live));
    purge_free_pages(m.heap(), purge_mode::all);
    (void)guard;
    (void)guard2;
  });
}

}  // namespace
