// The allocation core and the best-fit search: which free chunk serves a
// request, how it is split, where the remainder goes.
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include "alloc/allocate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

// A heap laid out for one case: free chunks of the given sizes, each fenced
// by in-use chunks so that it merges with nothing, freed in the order given;
// and, when asked, a spare chunk of the given size. Everything is carved from
// the top first, so that building the scene takes nothing from the free
// chunks it makes.
struct scene {
  scratch_heap m;
  std::vector<chunk*> chunks;  // the free chunks, in the order freed
  chunk* spare = nullptr;

  explicit scene(std::vector<size_t> free_sizes, size_t spare_size = 0, size_t capacity = 32 * MiB) : m(capacity) {
    mspace_track_large_chunks(m.msp, 1);  // large chunks too come from the segment
    std::vector<void*> blocks;
    for (size_t cs : free_sizes) {
      blocks.push_back(m.chunk(cs));
      m.chunk(32);
    }
    void* spare_source = nullptr;
    if (spare_size != 0) {
      spare_source = m.chunk(spare_size + 32);
      m.chunk(32);
      m.free(spare_source);
      m.chunk(32);  // splits the freed chunk; the rest becomes the spare
      spare = chunk_at(chunk_of(spare_source), 32);
    }
    for (void* p : blocks) {
      m.free(p);
      chunks.push_back(chunk_of(p));
    }
    mspace_track_large_chunks(m.msp, 0);
  }
  heap_state* h() { return m.heap(); }
  chunk* take(size_t cs) { return chunk_of(m.chunk(cs)); }
};

TEST(Allocate, ZeroBytesGiveTheSmallestChunk) {
  void* p = komalloc(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(chunk_size(p), 32u);
  EXPECT_EQ(usable_size_of(chunk_of(p)), 24u);
  EXPECT_EQ(chunk_of(p)->size_word & in_use_bits, in_use_bits);
}

TEST(Allocate, SmallAndLargePathsMeetAt232) {
  scene s({240, 256});
  EXPECT_EQ(chunk_of(s.m.alloc(232)), s.chunks[0]);  // small: the 240 bin
  EXPECT_EQ(chunk_of(s.m.alloc(233)), s.chunks[1]);  // large: the tree
  EXPECT_HEAP_OK(s.h(), 0);
}

TEST(Allocate, ExactSmallBinComesFirst) {
  scene s({64, 128}, 96);
  EXPECT_EQ(s.take(64), s.chunks[0]);
  EXPECT_EQ(s.h()->spare, s.spare);
  EXPECT_EQ(s.h()->spare_size, 96u);
}

TEST(Allocate, SpareBeforeALargerSmallBin) {
  scene s({128}, 96);
  EXPECT_EQ(s.take(64), s.spare);
  EXPECT_EQ(s.h()->spare, chunk_at(s.spare, 64));
  EXPECT_EQ(s.h()->spare_size, 32u);
  EXPECT_EQ(place_of(s.h(), s.chunks[0]), place::small_bin);
  EXPECT_HEAP_OK(s.h(), 0);
}

TEST(Allocate, LargerSmallBinRemainderBecomesTheSpare) {
  scene s({160, 128}, 48);
  EXPECT_EQ(s.take(64), s.chunks[1]);  // the nearest larger bin, not the 160
  EXPECT_EQ(s.h()->spare, chunk_at(s.chunks[1], 64));
  EXPECT_EQ(s.h()->spare_size, 64u);
  EXPECT_EQ(small_bin_chunks(s.h(), 6), std::vector<chunk*>{s.spare});  // the old spare
  EXPECT_HEAP_OK(s.h(), 0);
}

TEST(Allocate, RemaindersTooSmallToSplitGoWithTheChunk) {
  {
    scene s({48});  // a 48-byte chunk for a 32-byte request: 16 left over
    chunk* c = s.take(32);
    EXPECT_EQ(c, s.chunks[0]);
    EXPECT_EQ(size_of(c), 48u);
    EXPECT_EQ(s.h()->spare_size, 0u);
  }
  {
    scene s({}, 80);  // a spare of exactly nb + 16
    chunk* c = s.take(64);
    EXPECT_EQ(c, s.spare);
    EXPECT_EQ(size_of(c), 80u);
    EXPECT_EQ(s.h()->spare_size, 0u);
    EXPECT_EQ(s.h()->spare, nullptr);
    EXPECT_HEAP_OK(s.h(), 0);
  }
  {
    scene s({256}, 48);  // 240 from a 256-byte tree chunk: used whole
    chunk* c = s.take(240);
    EXPECT_EQ(c, s.chunks[0]);
    EXPECT_EQ(size_of(c), 256u);
    EXPECT_EQ(s.h()->spare, s.spare);
    EXPECT_EQ(s.h()->spare_size, 48u);
    EXPECT_HEAP_OK(s.h(), 0);
  }
}

TEST(Allocate, SmallFromATreeChunkLeavesTheRestAsSpare) {
  scene s({4096}, 48);
  EXPECT_EQ(s.take(64), s.chunks[0]);
  EXPECT_EQ(s.h()->spare, chunk_at(s.chunks[0], 64));
  EXPECT_EQ(s.h()->spare_size, 4096u - 64);
  EXPECT_EQ(small_bin_chunks(s.h(), 6), std::vector<chunk*>{s.spare});
  EXPECT_EQ(s.h()->tree_map, 0u);
  EXPECT_HEAP_OK(s.h(), 0);
}

// tmalloc_small takes the least chunk of the lowest non-empty tree bin,
// wherever the trie put it.
TEST(Allocate, SmallFromTheLeastTreeChunkWhereverItSits) {
  std::vector<size_t> sizes = {528, 560, 640, 752};
  std::sort(sizes.begin(), sizes.end());
  do {
    std::vector<size_t> order = sizes;
    order.push_back(800);  // a higher bin, never chosen
    scene s(order);
    size_t least = std::find(order.begin(), order.end(), 528) - order.begin();
    EXPECT_EQ(s.take(32), s.chunks[least]);
    EXPECT_EQ(s.h()->spare_size, 528u - 32);
    EXPECT_HEAP_OK(s.h(), 0);
  } while (std::next_permutation(sizes.begin(), sizes.end()));
}

TEST(Allocate, EqualTreeChunksLeaveInTheOrderFreed) {
  scene s({512, 512, 512});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.take(512), s.chunks[i]) << i;
  EXPECT_EQ(s.h()->tree_map, 0u);
}

// Large requests: the spare wins when it fits at least as tightly as the
// best tree chunk; otherwise the tree chunk is split and its remainder goes
// into a bin, never into the spare.
TEST(Allocate, SpareAgainstTheBestTreeChunk) {
  struct row {
    size_t spare, tree_chunk, request;
    bool from_spare;
  } rows[] = {
      {512, 512, 512, true},     // both exact: the spare wins the tie
      {1024, 1112, 512, true},   // tree remainder 600 > spare remainder 512
      {1024, 1024, 512, true},   // equal remainders
      {1024, 912, 512, false},   // tree remainder 400
      {256, 2048, 512, false},   // the spare does not fit
  };
  for (const row& r : rows) {
    scene s({r.tree_chunk}, r.spare);
    chunk* c = s.take(r.request);
    if (r.from_spare) {
      EXPECT_EQ(c, s.spare) << r.tree_chunk;
      EXPECT_EQ(place_of(s.h(), s.chunks[0]), place::tree_bin);
    } else {
      EXPECT_EQ(c, s.chunks[0]) << r.tree_chunk;
      EXPECT_EQ(s.h()->spare, s.spare);
      EXPECT_EQ(s.h()->spare_size, r.spare);
      chunk* rem = chunk_at(c, r.request);
      size_t rs = r.tree_chunk - r.request;
      EXPECT_EQ(place_of(s.h(), rem), is_small(rs) ? place::small_bin : place::tree_bin);
    }
    EXPECT_HEAP_OK(s.h(), 0);
  }
}

// The best fit against a model: among the free tree chunks of the request's
// bin that fit, the least; failing that, the least chunk of the nearest
// non-empty higher bin; chunks of lower bins never; failing all, the top.
TEST(Allocate, BestFitMatchesAModel) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> sizes;
    for (int i = 0; i < 40; ++i) sizes.push_back(256 + 16 * (rng() % (rng() % 2 ? 64 : 4096)));
    scene s(sizes, 0, 64 * MiB);
    std::map<chunk*, size_t> free_tree;  // the model
    for (size_t i = 0; i < sizes.size(); ++i) free_tree[s.chunks[i]] = sizes[i];
    for (int q = 0; q < 30; ++q) {
      size_t nb = 256 + 16 * (rng() % (rng() % 2 ? 64 : 4096));
      unsigned idx = tree_bin_index(nb);
      chunk* want = nullptr;
      size_t best = 0;
      for (auto [c, cs] : free_tree)  // the least fit within the bin
        if (tree_bin_index(cs) == idx && cs >= nb && (want == nullptr || cs < best)) want = c, best = cs;
      if (want == nullptr)  // the least chunk of any higher bin
        for (auto [c, cs] : free_tree)
          if (tree_bin_index(cs) > idx && (want == nullptr || cs < best)) want = c, best = cs;
      chunk* top = s.h()->top;
      chunk* got = s.take(nb);
      if (want == nullptr) {
        ASSERT_EQ(got, top) << "round " << round << " request " << nb;
        continue;
      }
      // Of equal sizes any may be taken (the trie's node, the earliest freed).
      auto it = free_tree.find(got);
      ASSERT_TRUE(it != free_tree.end() && it->second == best) << "round " << round << " request " << nb;
      free_tree.erase(it);
      size_t rem = best - nb;
      if (rem >= min_large_size) free_tree[chunk_at(got, nb)] = rem;
      ASSERT_EQ(size_of(got), rem < min_chunk_size ? best : nb);
      ASSERT_HEAP_OK(s.h(), 0);
    }
  }
}

TEST(Allocate, NoFitInTheLastTreeBin) {
  scene s({12 * MiB}, 0, 40 * MiB);
  void* p = s.m.alloc(12 * MiB + 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(chunk_of(p), s.chunks[0]);
  EXPECT_EQ(place_of(s.h(), s.chunks[0]), place::tree_bin);
  EXPECT_HEAP_OK(s.h(), mapped_length(p));
}

// The top is never used up: a request of exactly its size goes to the
// system; one 16 bytes smaller is carved from it.
TEST(Allocate, TheTopIsNeverUsedUp) {
  for (size_t spare_bytes : {size_t(0), size_t(16)}) {
    platform_reset hooks;
    scratch_heap m(64 * KiB);
    size_t nb = 4096;
    m.chunk(m->top_size - nb - spare_bytes);  // leaves a top of nb + spare_bytes
    ASSERT_EQ(m->top_size, nb + spare_bytes);
    chunk* top = m->top;
    uint64_t maps = calls_of(os_call::mmap);
    chunk* c = chunk_of(m.chunk(nb));
    if (spare_bytes == 0) {
      EXPECT_NE(c, top);
      EXPECT_EQ(calls_of(os_call::mmap), maps + 1);
    } else {
      EXPECT_EQ(c, top);
      EXPECT_EQ(m->top_size, 16u);
      EXPECT_EQ(calls_of(os_call::mmap), maps);
    }
    EXPECT_HEAP_OK(m.heap(), 0);
  }
}

TEST(Allocate, RequestsTooLargeForTheArithmetic) {
  void* first = komalloc(100);
  ASSERT_NE(first, nullptr);
  size_t footprint = _gm_.footprint, top_size = _gm_.top_size;
  // From max_request up the request is refused at once; just below it the
  // padded size wraps in sys_alloc. Neither touches errno or the heap.
  for (size_t n : {max_request, max_request + 1, ~size_t(0), max_request - 1, max_request - 16}) {
    errno = 1234;
    EXPECT_EQ(komalloc(n), nullptr) << n;
    EXPECT_EQ(errno, 1234) << n;
    EXPECT_EQ(_gm_.footprint, footprint);
    EXPECT_EQ(_gm_.top_size, top_size);
  }
  scratch_heap m;
  errno = 1234;
  EXPECT_EQ(m.alloc(max_request), nullptr);
  EXPECT_EQ(errno, 1234);
  EXPECT_HEAP_OK(&_gm_, 0);
  EXPECT_HEAP_OK(m.heap(), 0);
}

TEST(Allocate, LocklessEntryTakesNoLock) {
  scratch_heap m(1 * MiB, 1);
  m->lock = 1;  // held by "someone": a locking entry would spin forever
  void* p = mspace_malloc_lockless(m.msp, 100);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(m->lock, 1u);
  m->lock = 0;
  // And a heap without use_lock is not locked by the locking entry either.
  scratch_heap u(1 * MiB, 0);
  u->lock = 1;
  EXPECT_NE(u.alloc(100), nullptr);
  u->lock = 0;
}

TEST(AllocateDeathTest, ChosenTreeChunkBelowLowestAddress) {
  EXPECT_ABORTS({
    scene s({512});
    s.h()->lowest_address = reinterpret_cast<char*>(s.chunks[0]) + 16;
    s.take(32);  // tmalloc_small
  });
  EXPECT_ABORTS({
    scene s({512});
    s.h()->lowest_address = reinterpret_cast<char*>(s.chunks[0]) + 16;
    s.take(512);  // tmalloc_large
  });
}

}  // namespace
