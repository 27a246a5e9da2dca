// A soak of every family at once: eight threads share the global heap
// (komalloc and the container extension) and two locked separate heaps.
// Each thread allocates, resizes, aligns, groups, chains, trims and frees at
// random; blocks travel between threads through a shared exchange and are
// freed or resized by threads other than their allocator's. Every block
// carries bytes of its own, checked whenever it is touched.
//
// At the end, with every block checked and given back: each heap passes the
// invariant checker, the extension's counter is back at 0, and nothing was
// lost on the way.
//
// The number of operations in all is KO_SOAK_OPS (default 400000; a long
// run sets, say, KO_SOAK_OPS=10000000). KO_STRESS_SCALE=tsan (the
// ThreadSanitizer run) makes it short.
#include "support/block_pattern.h"
#include "support/handoff.h"
#include "support/heap_checker.h"
#include "support/test_chain.h"
#include "support/test_heap.h"

#include "orvik_cont.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024;
constexpr unsigned threads = 8;

size_t total_operations() {
  if (short_stress_run()) return 8 * 2500;
  const char* v = std::getenv("KO_SOAK_OPS");
  size_t n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return n != 0 ? n : 400000;
}


enum class family : uint8_t { global, extension, separate };

struct block {
  char* p = nullptr;
  size_t n = 0;
  uint64_t seed = 0;
  family fam = family::global;
  mspace msp = nullptr;
};

bool intact(const block& b, size_t n) { return pattern_intact(b.p, n, b.seed); }
void fill(const block& b, size_t from) { fill_pattern_from(b.p, from, b.n, b.seed); }

void release(const block& b) {
  if (b.fam == family::extension)
    orvik_cont_free(b.p);
  else if (b.fam == family::separate)
    mspace_free(b.msp, b.p);
  else
    kofree(b.p);
}

struct shared_state {
  mspace heaps[2];
  handoff<block, 64> ex;
  std::atomic<size_t> operations{0};
  std::atomic<size_t> handed_over{0};
};

size_t random_size(std::mt19937_64& rng) {
  unsigned r = rng() % 1000;
  if (r < 600) return rng() % 257;
  if (r < 900) return 257 + rng() % 3800;
  if (r < 995) return 4096 + rng() % (60 * KiB);
  return 260 * KiB + rng() % (50 * KiB);  // past the map threshold
}

class soak_thread {
 public:
  soak_thread(shared_state* s, uint64_t seed) : s_(s), rng_(seed), next_seed_(seed << 32) {}

  void run(size_t steps);
  // What the thread still holds, for the final check.
  std::vector<block> mine;
  test_chain chain;
  size_t chain_blocks = 0;

 private:
  shared_state* s_;
  std::mt19937_64 rng_;
  uint64_t next_seed_;  // its blocks' seeds, apart from every other thread's
  size_t ops_ = 0;

  bool check(const block& b) {
    bool ok = intact(b, b.n);
    EXPECT_TRUE(ok) << "block " << static_cast<void*>(b.p) << " of " << b.n << " bytes is damaged";
    return ok;
  }
  void keep(void* p, size_t n, family f, mspace m = nullptr) {
    if (p == nullptr) {
      ADD_FAILURE() << "an allocation of " << n << " bytes failed";
      return;
    }
    block b{static_cast<char*>(p), n, next_seed_++, f, m};
    fill(b, 0);
    mine.push_back(b);
  }
  block take(size_t i) {
    block b = mine[i];
    mine[i] = mine.back();
    mine.pop_back();
    return b;
  }
  mspace some_heap() { return s_->heaps[rng_() % 2]; }

  void allocate();
  void resize(block& b);
  void group();
  void bulk();
  void chain_step();
};

void soak_thread::allocate() {
  size_t n = random_size(rng_);
  switch (rng_() % 9) {
    case 0: keep(komalloc(n), n, family::global); break;
    case 1: keep(kocalloc(1, n), n, family::global); break;
    case 2: keep(komemalign(size_t(64) << (rng_() % 6), n), n, family::global); break;
    case 3: keep(orvik_cont_malloc(n), n, family::extension); break;
    case 4: {
      size_t received = 0;
      void* p = orvik_cont_alloc(n / 2, n, &received);
      keep(p, p != nullptr ? std::min(received, n) : n, family::extension);
      break;
    }
    case 5: keep(orvik_cont_memalign(n, 256), n, family::extension); break;
    case 6: {
      mspace m = some_heap();
      keep(mspace_malloc(m, n), n, family::separate, m);
      break;
    }
    case 7: {
      mspace m = some_heap();
      keep(mspace_calloc(m, 1, n), n, family::separate, m);
      break;
    }
    default: {
      mspace m = some_heap();
      keep(mspace_memalign(m, 128, n), n, family::separate, m);
      break;
    }
  }
}

void soak_thread::resize(block& b) {
  size_t n = random_size(rng_);
  size_t kept = std::min(b.n, n);
  if (b.fam == family::extension) {
    // Grown in place forwards or backwards, or moved to a new block.
    size_t received = 0;
    command_result r =
        orvik_cont_allocation_command(cmd_grow_forward | cmd_grow_backward | cmd_new_block, 1, n, n, &received, b.p);
    if (r.block == nullptr) {
      ADD_FAILURE() << "a command for " << n << " bytes failed";
      return;
    }
    if (r.from_reuse) {
      if (r.block != b.p) memmove(r.block, b.p, b.n);
    } else {
      memcpy(r.block, b.p, kept);
      orvik_cont_free(b.p);
    }
    b.p = static_cast<char*>(r.block);
  } else {
    void* p = b.fam == family::separate ? mspace_realloc(b.msp, b.p, n) : korealloc(b.p, n);
    if (p == nullptr) {
      ADD_FAILURE() << "a resize to " << n << " bytes failed";
      return;
    }
    b.p = static_cast<char*>(p);
  }
  EXPECT_TRUE(intact(b, kept)) << "a resize to " << n << " bytes lost contents";
  b.n = n;
  fill(b, kept);
}

void soak_thread::group() {
  size_t sizes[4];
  for (size_t& s : sizes) s = rng_() % 600;
  bool separate = rng_() % 2;
  mspace m = some_heap();
  void* array[4];
  void** r = separate ? mspace_independent_comalloc(m, 4, sizes, array) : koindependent_comalloc(4, sizes, array);
  if (r == nullptr) {
    ADD_FAILURE() << "a grouped allocation failed";
    return;
  }
  for (int i = 0; i < 4; ++i) keep(array[i], sizes[i], separate ? family::separate : family::global, m);
}

// Frees some of this thread's blocks of one heap in one call.
void soak_thread::bulk() {
  mspace m = rng_() % 2 ? some_heap() : nullptr;
  std::vector<void*> array;
  for (size_t i = mine.size(); i-- > 0 && array.size() < 16;) {
    block& b = mine[i];
    bool same_heap = m == nullptr ? b.fam == family::global : (b.fam == family::separate && b.msp == m);
    if (!same_heap || rng_() % 2) continue;
    if (!check(b)) return;
    array.push_back(b.p);
    take(i);
  }
  std::sort(array.begin(), array.end());  // neighbours join
  if (m == nullptr)
    kobulk_free(array.data(), array.size());
  else
    mspace_bulk_free(m, array.data(), array.size());
}

// Nodes appended to this thread's chain, and now and then the whole chain
// given back.
void soak_thread::chain_step() {
  if (chain_blocks > 400 || rng_() % 4 == 0) {
    orvik_cont_multidealloc(&chain);
    chain.reset();
    chain_blocks = 0;
    return;
  }
  size_t count = 1 + rng_() % 40;
  ASSERT_EQ(orvik_cont_multialloc_nodes(count, 8 + rng_() % 200, 0, &chain), 1);
  chain_blocks += count;
  EXPECT_EQ(chain.element_count, chain_blocks);
}

void soak_thread::run(size_t steps) {
  for (size_t step = 0; step < steps; ++step) {
    unsigned op = rng_() % 100;
    if (mine.empty()) op = 0;
    if (mine.size() > 200) op = 40;
    if (op < 30) {
      allocate();
    } else if (op < 55) {
      block b = take(rng_() % mine.size());
      if (!check(b)) return;
      release(b);
    } else if (op < 70) {
      block& b = mine[rng_() % mine.size()];
      if (!check(b)) return;
      resize(b);
    } else if (op < 80) {
      // Hand a block over; it is freed or used by whichever thread takes it.
      size_t i = rng_() % mine.size();
      if (s_->ex.put(mine[i])) take(i);
    } else if (op < 90) {
      block b;
      if (s_->ex.take(&b, rng_())) {
        if (!check(b)) return;
        s_->handed_over.fetch_add(1, std::memory_order_relaxed);
        if (rng_() % 2)
          release(b);
        else
          mine.push_back(b);
      }
    } else if (op < 93) {
      group();
    } else if (op < 95) {
      bulk();
    } else if (op < 98) {
      chain_step();
    } else if (op < 99) {
      // The lock-free queries, read while the others work.
      (void)komalloc_footprint();
      (void)orvik_cont_in_use_memory();
      (void)mspace_footprint(some_heap());
    } else {
      if (rng_() % 2)
        komalloc_trim(rng_() % 2 ? 0 : 64 * KiB);
      else
        mspace_trim(some_heap(), 0);
    }
    if (testing::Test::HasFatalFailure()) return;
    ++ops_;
  }
  s_->operations.fetch_add(ops_, std::memory_order_relaxed);
}

TEST(ThreadSoak, EveryFamilyAtOnce) {
  shared_state s;
  for (mspace& m : s.heaps) {
    m = create_mspace(0, 1);
    ASSERT_NE(m, nullptr);
  }
  size_t steps = total_operations() / threads;
  std::vector<soak_thread*> workers;
  for (unsigned t = 0; t < threads; ++t) workers.push_back(new soak_thread(&s, 0x50a4ull * (t + 1)));
  std::vector<std::thread> running;
  for (soak_thread* w : workers) running.emplace_back([w, steps] { w->run(steps); });
  for (std::thread& t : running) t.join();

  // The quiet heaps: every block still held is intact, then given back.
  std::vector<block> left = s.ex.drain();
  for (soak_thread* w : workers) {
    left.insert(left.end(), w->mine.begin(), w->mine.end());
    EXPECT_EQ(w->chain.blocks().size(), w->chain_blocks);
    orvik_cont_multidealloc(&w->chain);
  }
  uint64_t ext_bytes = 0;
  for (const block& b : left) {
    EXPECT_TRUE(intact(b, b.n)) << "block " << static_cast<void*>(b.p) << " is damaged at the end";
    if (b.fam == family::extension) ext_bytes += orvik_cont_chunksize(b.p);
  }
  EXPECT_EQ(orvik_cont_in_use_memory(), ext_bytes);
  for (const block& b : left) release(b);
  EXPECT_EQ(orvik_cont_all_deallocated(), 1);
  EXPECT_HEAP_OK(&_gm_, 0);
  for (mspace m : s.heaps) {
    EXPECT_HEAP_OK(heap_of(m), 0);
    destroy_mspace(m);
  }
  for (soak_thread* w : workers) delete w;
  printf("operations: %zu on %u threads, %zu blocks handed between threads\n", s.operations.load(), threads,
         s.handed_over.load());
  EXPECT_GE(s.operations.load(), steps * threads);
}

}  // namespace

namespace {

// A grouped allocation takes its combined chunk under one hold of the lock
// and cuts it under a second. A chunk freed by another thread in between
// may be the combined chunk's predecessor: the first block must then still
// know its predecessor free, or that free chunk is never merged again and
// the heap goes wrong around it.
TEST(ThreadSoak, GroupedAllocationBesideAFreeOfTheChunkBefore) {
  mspace m = create_mspace(0, 1);
  ASSERT_NE(m, nullptr);
  std::atomic<void*> to_free{nullptr};
  std::atomic<size_t> freed{0};
  std::atomic<bool> done{false};
  std::thread helper([&] {
    while (!done.load(std::memory_order_acquire)) {
      // Spinning, not yielding: the free is to come as soon as it can.
      void* p = to_free.exchange(nullptr, std::memory_order_acq_rel);
      if (p == nullptr) continue;
      mspace_free(m, p);
      freed.fetch_add(1, std::memory_order_release);
    }
  });
  size_t rounds = short_stress_run() ? 5000 : 300000;
  for (size_t i = 0; i < rounds; ++i) {
    void* guard = mspace_malloc(m, 40);  // keeps the chunk before from joining the top
    void* before = mspace_malloc(m, 200);
    size_t sizes[3] = {24, 100, 500};
    void* blocks[3];
    to_free.store(before, std::memory_order_release);  // freed by the helper, any moment now
    ASSERT_NE(mspace_independent_comalloc(m, 3, sizes, blocks), nullptr);
    while (freed.load(std::memory_order_acquire) != i + 1) std::this_thread::yield();
    std::string problems = heap_problems(heap_of(m), 0);
    ASSERT_EQ(problems, "") << "round " << i;
    for (void* b : blocks) mspace_free(m, b);
    mspace_free(m, guard);
  }
  done.store(true, std::memory_order_release);
  helper.join();
  EXPECT_HEAP_OK(heap_of(m), 0);
  destroy_mspace(m);
}

}  // namespace
