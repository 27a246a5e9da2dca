// Tuning while heaps work: one thread changes the map threshold, the trim
// threshold and the growth unit over and over while others allocate blocks
// around the map threshold, free them and trim, on the global heap and on
// a locked mspace. Every heap decision reads the words whole; the heaps stay
// sound and every block keeps its contents.
//
// KO_STRESS_SCALE=tsan (the ThreadSanitizer run) makes the run short.
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/heap_door.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

size_t rounds_per_thread() { return short_stress_run() ? 300 : 3000; }

TEST(ThreadTuning, ParametersChangeUnderWorkingHeaps) {
  mspace shared = create_mspace(0, 1);
  ASSERT_NE(shared, nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::atomic<bool> done{false};
  std::thread tuner([&] {
    std::mt19937_64 rng(7);
    while (!done.load()) {
      EXPECT_EQ(komallopt(KO_M_MMAP_THRESHOLD, static_cast<int>(64 * 1024 + rng() % (512 * 1024))), 1);
      EXPECT_EQ(komallopt(KO_M_TRIM_THRESHOLD, static_cast<int>(rng() % (4 << 20))), 1);
      EXPECT_EQ(komallopt(KO_M_GRANULARITY, static_cast<int>(page << (rng() % 5))), 1);
    }
  });
  std::atomic<int> damaged{0};
  auto work = [&](heap_door door, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<void*, size_t>> live;
    for (size_t i = 0; i < rounds_per_thread(); ++i) {
      if (live.size() < 8 && rng() % 3 != 0) {
        size_t n = 1000 + rng() % (600 * 1024);
        void* p = door.alloc(n);
        if (p == nullptr) continue;
        fill_pattern(p, n, reinterpret_cast<uintptr_t>(p));
        live.emplace_back(p, n);
      } else if (!live.empty()) {
        size_t k = rng() % live.size();
        auto [p, n] = live[k];
        if (!pattern_intact(p, n, reinterpret_cast<uintptr_t>(p))) damaged++;
        door.free(p);
        live[k] = live.back();
        live.pop_back();
      }
      if (rng() % 64 == 0) door.trim(rng() % (256 * 1024));
    }
    for (auto [p, n] : live) {
      if (!pattern_intact(p, n, reinterpret_cast<uintptr_t>(p))) damaged++;
      door.free(p);
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t t = 0; t < 4; ++t) workers.emplace_back(work, heap_door{t % 2 ? shared : nullptr}, 100 + t);
  for (std::thread& w : workers) w.join();
  done = true;
  tuner.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_HEAP_OK(&_gm_, 0);
  EXPECT_HEAP_OK(heap_of(shared), 0);
  destroy_mspace(shared);
}

}  // namespace
