// Many threads at once: the global heap and a shared locked mspace under
// randomized allocate / resize / free with blocks handed between threads,
// and one unlocked mspace per thread. Every block carries a pattern that is
// verified before it is resized or freed; the heap-invariant checker runs on
// the quiet heap at the end.
//
// KO_STRESS_SCALE=tsan (the ThreadSanitizer run) makes every run short.
#include "support/block_pattern.h"
#include "support/handoff.h"
#include "support/heap_checker.h"
#include "support/heap_door.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ko {
namespace {

using test::fill_pattern;
using test::fill_pattern_from;
using test::pattern_mismatch;
using test::heap_door;

unsigned thread_count() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 2 : std::min(8u, cores);
}
// Under ThreadSanitizer every first touch of heap memory faults in shadow
// memory, and threads faulting side by side contend in the kernel: the short
// run also keeps the live set and the larger blocks small.
struct stress_scale {
  size_t steps;     // per thread
  size_t max_live;  // blocks one thread holds at most
  size_t larger;    // span of the sizes above the tree bins
};
stress_scale scale() {
  return test::short_stress_run() ? stress_scale{1500, 100, 8000} : stress_scale{40000, 300, 60000};
}

struct block {
  void* p = nullptr;
  size_t n = 0;
  uint64_t seed = 0;
};

using exchange = test::handoff<block, 32>;

size_t random_size(std::mt19937_64& rng) {
  unsigned r = rng() % 1000;
  if (r < 600) return rng() % 257;                 // small bins
  if (r < 900) return 257 + rng() % 3800;          // tree bins
  if (r < 998) return 4096 + rng() % scale().larger;  // larger, through the top
  return mparams.map_threshold + rng() % 20000;    // mappings of their own
}

bool verified(const block& b) {
  size_t at = pattern_mismatch(b.p, b.n, b.seed);
  EXPECT_EQ(at, b.n) << "block " << b.p << " of " << b.n << " bytes damaged at offset " << at;
  return at == b.n;
}

// One thread's randomized run. Returns the blocks it still holds.
std::vector<block> workload(const heap_door& heap, exchange* ex, uint64_t seed, size_t steps) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<block> mine;
  uint64_t next_seed = seed << 32;
  auto keep = [&](void* p, size_t n) {
    if (p == nullptr) {
      ADD_FAILURE() << "allocation of " << n << " bytes failed";
      return;
    }
    block b{p, n, ++next_seed};
    fill_pattern(p, n, b.seed);
    mine.push_back(b);
  };
  auto take_mine = [&](size_t i) {
    block b = mine[i];
    mine[i] = mine.back();
    mine.pop_back();
    return b;
  };
  for (size_t step = 0; step < steps; ++step) {
    unsigned op = rng() % 100;
    if (mine.empty()) op = 0;                     // nothing to work on: allocate
    if (mine.size() > scale().max_live) op = 40;  // keep the live set bounded: free
    if (op < 35) {
      size_t n = random_size(rng);
      keep(heap.alloc(n), n);
    } else if (op < 60) {
      block b = take_mine(rng() % mine.size());
      if (!verified(b)) return mine;
      heap.free(b.p);
    } else if (op < 75) {
      size_t i = rng() % mine.size();
      block& b = mine[i];
      if (!verified(b)) return mine;
      size_t n = random_size(rng);
      void* p = heap.resize(b.p, n);
      if (p == nullptr) {
        ADD_FAILURE() << "resize to " << n << " failed";
        return mine;
      }
      // The common prefix still holds the pattern; the part the resize
      // added continues it.
      size_t common = std::min(b.n, n);
      EXPECT_EQ(pattern_mismatch(p, common, b.seed), common) << "resize of " << b.n << " to " << n << " lost contents";
      fill_pattern_from(p, common, n, b.seed);
      b = block{p, n, b.seed};
    } else if (op < 85 && ex != nullptr) {
      block b;
      if (rng() % 2 == 0) {
        size_t i = rng() % mine.size();
        if (ex->put(mine[i])) take_mine(i);
      } else if (ex->take(&b, rng())) {
        if (!verified(b)) return mine;
        if (rng() % 2 == 0)
          heap.free(b.p);
        else
          mine.push_back(b);
      }
    } else if (op < 90) {
      size_t k = 1 + rng() % 20, n = rng() % 64;
      auto* z = static_cast<unsigned char*>(heap.zeroed(k, n));
      bool zero = z != nullptr && std::all_of(z, z + k * n, [](unsigned char c) { return c == 0; });
      EXPECT_TRUE(zero) << "zeroed block of " << k * n << " bytes";
      keep(z, k * n);
    } else if (op < 94) {
      size_t a = size_t(32) << (rng() % 7);
      size_t n = rng() % 3000;
      void* p = heap.aligned(a, n);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
      keep(p, n);
    } else if (op < 99) {
      // Lock-free queries, while other threads change the same words.
      const block& b = mine[rng() % mine.size()];
      EXPECT_GE(komalloc_usable_size(b.p), b.n);
      EXPECT_LE(heap.footprint(), heap.max_footprint() + (size_t(64) << 20));
    } else {
      heap.trim(0);
    }
  }
  return mine;
}

void expect_all_intact(const std::vector<block>& blocks, heap_state* h) {
  size_t mapped = 0;
  for (const block& b : blocks) {
    verified(b);
    mapped += test::mapped_length(b.p);
  }
  EXPECT_HEAP_OK(h, mapped);
}

// Many threads on one heap with cross-thread frees; at the end, on the
// quiet heap, every block is intact and the heap is sound, and after all
// blocks are freed it is sound again.
void shared_heap_run(const heap_door& heap, uint64_t base_seed) {
  const unsigned n = thread_count();
  exchange ex;
  std::vector<std::vector<block>> left(n);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] { left[t] = workload(heap, &ex, base_seed + t, scale().steps); });
  for (auto& th : threads) th.join();
  std::vector<block> all = ex.drain();
  for (auto& l : left) all.insert(all.end(), l.begin(), l.end());
  heap_state* h = heap.heap();
  expect_all_intact(all, h);
  for (const block& b : all) heap.free(b.p);
  heap.trim(0);
  EXPECT_HEAP_OK(h, 0);
  EXPECT_EQ(h->lock, 0u);
  EXPECT_EQ(malloc_global_mutex, 0u);
}

TEST(Threads, GlobalHeapWithCrossThreadFrees) {
  // No set-up beforehand: the threads race into the one-time start-up.
  shared_heap_run(heap_door{nullptr}, 1000);
}

TEST(Threads, SharedLockedMspaceWithCrossThreadFrees) {
  void* msp = create_mspace(0, 1);
  ASSERT_NE(msp, nullptr);
  shared_heap_run(heap_door{msp}, 2000);
  destroy_mspace(msp);
}

// One heap per thread, without locking, all at once; some threads also use
// the global heap meanwhile. Each thread checks its own heap when it is done.
TEST(Threads, OneUnlockedMspacePerThread) {
  const unsigned n = thread_count();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([t] {
      void* msp = create_mspace(t * 10000, 0);
      ASSERT_NE(msp, nullptr);
      heap_door heap{msp};
      std::vector<block> left = workload(heap, nullptr, 3000 + t, scale().steps);
      expect_all_intact(left, heap.heap());
      void* g = komalloc(100 + t);
      for (const block& b : left) heap.free(b.p);
      EXPECT_HEAP_OK(heap.heap(), 0);
      kofree(g);
      EXPECT_GT(destroy_mspace(msp), 0u);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_HEAP_OK(&_gm_, 0);
}

}  // namespace
}  // namespace ko
