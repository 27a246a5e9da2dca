// The malloc replacement's own code under threads: the thread caches, the
// depot between them, the thresholds that follow freed mappings, the
// exported functions' contracts and the fork handlers. The program's malloc
// stays the C library's (ThreadSanitizer's, in its run): the replacement is
// reached through its doors (dropin/dropin.h) and through its exported
// functions under the names the test build gives them (ko_door_malloc for
// malloc, and so on), on the test engine.
//
// Blocks are allocated by some threads and freed or resized by others, so
// that full bins give chains to the depot and empty ones take them; caches
// and depot are emptied, and threads come and go, while the others work;
// large blocks come and go, moving the map threshold. Every block carries
// bytes of its own, checked whenever it changes hands.
#include "support/block_pattern.h"
#include "support/child_watch.h"
#include "support/handoff.h"
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include "dropin/dropin.h"
#include "release/release.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

// The replacement's malloc family, renamed in the test build.
extern "C" {
void* ko_door_malloc(size_t n);
void ko_door_free(void* p);
void* ko_door_calloc(size_t count, size_t size);
void* ko_door_realloc(void* p, size_t n);
int ko_door_malloc_trim(size_t pad);
size_t ko_door_malloc_usable_size(void* p);
struct mallinfo2 ko_door_mallinfo2();
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KO_TSAN_RUN 1
#endif
#elif defined(__SANITIZE_THREAD__)
#define KO_TSAN_RUN 1
#endif


namespace ko {
namespace {

using test::fill_pattern;
using test::fill_pattern_from;
using test::pattern_intact;

struct block {
  void* p;
  size_t n;
  uint64_t seed;
};

// Operations per working thread; far fewer under ThreadSanitizer, where
// every first touch of memory is slow.
int operations() { return test::short_stress_run() ? 8000 : 30000; }

// The cached sizes, a few of each class: small enough for the thread
// caches, with now and then a larger block that goes to the heap itself.
size_t pick_size(std::mt19937_64& rng) {
  uint64_t r = rng();
  if (r % 64 == 0) return 2100 + r % 6000;
  return 8 + (r >> 8) % 8 * 24 + (r >> 16) % 3;
}

// Threads of the replacement at work, for as long as the object lives:
// givers allocate and hand their blocks over, takers check them, resize
// some and free them; one thread empties caches and depot and reads the
// statistics, one makes and frees mappings, one starts short-lived threads.
class busy_replacement {
 public:
  busy_replacement() {
    for (unsigned t = 0; t < 3; ++t) threads_.emplace_back([this, t] { give(t); });
    for (unsigned t = 0; t < 3; ++t) threads_.emplace_back([this, t] { take(t); });
    threads_.emplace_back([this] { maintain(); });
    threads_.emplace_back([this] { map_and_unmap(); });
    threads_.emplace_back([this] { come_and_go(); });
  }
  ~busy_replacement() { finish(); }

  // Stops the threads once the givers are through; returns the first fault
  // any thread saw, or null.
  const char* finish() {
    if (threads_.empty()) return fault_.load();
    for (unsigned t = 0; t < 3; ++t) threads_[t].join();
    givers_done_ = true;
    for (size_t t = 3; t < threads_.size(); ++t) threads_[t].join();
    threads_.clear();
    for (const block& b : exchange_.drain()) check_and_free(b);
    return fault_.load();
  }

  bool working() const { return !givers_done_.load(std::memory_order_relaxed); }

 private:
  void fail(const char* what) {
    const char* none = nullptr;
    fault_.compare_exchange_strong(none, what);
  }

  void check_and_free(const block& b) {
    if (!pattern_intact(b.p, b.n, b.seed)) fail("a block changed hands damaged");
    dropin::release(b.p);
  }

  void give(unsigned t) {
    std::mt19937_64 rng(100 + t);
    for (int i = 0; i < operations(); ++i) {
      size_t n = pick_size(rng);
      block b{nullptr, n, rng()};
      // Both roads in: the door, and the exported function around it.
      b.p = i % 2 ? dropin::allocate(n) : ko_door_malloc(n);
      if (b.p == nullptr) return fail("allocation failed");
      fill_pattern(b.p, n, b.seed);
      if (!exchange_.put(b)) check_and_free(b);
    }
  }

  void take(unsigned t) {
    std::mt19937_64 rng(200 + t);
    block b;
    while (working() || exchange_.take(&b, rng())) {
      if (!exchange_.take(&b, rng())) {
        std::this_thread::yield();
        continue;
      }
      if (!pattern_intact(b.p, b.n, b.seed)) return fail("a block changed hands damaged");
      switch (rng() % 8) {
        case 0: {
          size_t n = pick_size(rng);
          void* q = rng() % 2 ? dropin::reallocate(b.p, n) : ko_door_realloc(b.p, n);
          if (q == nullptr) return fail("a resize failed");
          if (!pattern_intact(q, n < b.n ? n : b.n, b.seed)) return fail("a resized block lost its bytes");
          fill_pattern_from(q, b.n, n, b.seed);
          b = block{q, n, b.seed};
          if (!exchange_.put(b)) check_and_free(b);
          break;
        }
        case 1: {
          size_t n = pick_size(rng);
          auto* z = static_cast<unsigned char*>(rng() % 2 ? dropin::allocate_zeroed(1, n) : ko_door_calloc(n, 1));
          if (z == nullptr) return fail("a zeroed allocation failed");
          for (size_t j = 0; j < n; ++j)
            if (z[j] != 0) return fail("a zeroed block was not zero");
          ko_door_free(z);
          check_and_free(b);
          break;
        }
        default:
          if (dropin::usable_size(b.p) < b.n) return fail("a block in use reads smaller than asked");
          if (rng() % 2)
            check_and_free(b);
          else if (!pattern_intact(b.p, b.n, b.seed))
            fail("a block changed hands damaged");
          else
            ko_door_free(b.p);
      }
    }
  }

  // Caches and depot emptied, and the statistics read, while blocks pass.
  void maintain() {
    while (working()) {
      void* mine = ko_door_malloc(100);
      if (mine == nullptr) return fail("allocation failed");
      if (ko_door_malloc_usable_size(mine) < 100) fail("a block in use reads smaller than asked");
      ko_door_free(mine);
      dropin::flush_thread_cache();
      ko_door_malloc_trim(0);
      struct mallinfo2 m = ko_door_mallinfo2();
      if (m.uordblks > m.arena + m.hblkhd) fail("more in use than the heap holds");
      std::this_thread::yield();
    }
  }

  // Mapped blocks freed move the map and trim thresholds up.
  void map_and_unmap() {
    std::mt19937_64 rng(300);
    while (working()) {
      size_t n = (256 + rng() % 1024) * 1024;
      auto* p = static_cast<char*>(dropin::allocate(n));
      if (p == nullptr) return fail("a large allocation failed");
      p[0] = p[n - 1] = 1;
      dropin::release(p);
    }
  }

  // Short-lived threads: each switches its cache on, uses it and, when it
  // exits, gives everything back.
  void come_and_go() {
    std::mt19937_64 rng(400);
    while (working()) {
      uint64_t seed = rng();
      std::thread([this, seed] {
        std::mt19937_64 r(seed);
        void* held[32];
        for (void*& p : held)
          if ((p = dropin::allocate(pick_size(r))) == nullptr) return fail("allocation failed");
        for (void* p : held) dropin::release(p);
      }).join();
    }
  }

  test::handoff<block, 2048> exchange_;
  std::vector<std::thread> threads_;
  std::atomic<bool> givers_done_{false};
  std::atomic<const char*> fault_{nullptr};
};

// With everything given back, the global heap and every arena are whole.
void expect_heap_whole() {
  dropin::flush_thread_cache();
  EXPECT_HEAP_OK(&_gm_, 0);
  for (unsigned i = 1; i < dropin::heap_count(); ++i) EXPECT_HEAP_OK(dropin::heap_at(i), 0) << "arena " << i;
}

TEST(DropinThreads, BlocksPassBetweenThreadsThroughTheirCachesAndTheDepot) {
  busy_replacement busy;
  EXPECT_EQ(busy.finish(), nullptr);
  expect_heap_whole();
}

// Forks while the threads work: every child finds the global heap's locks
// free, allocates and frees through its own cache, forks once more itself,
// and exits; none is stuck.
TEST(DropinThreads, ChildrenOfTheBusyReplacementAllocate) {
  busy_replacement busy;
  int forks = 0, stuck = 0, failed = 0;
  pid_t parent = getpid();
  for (; busy.working() && forks < 40; ++forks) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      child_watch_die_with_parent(parent);
      if (_gm_.lock != 0 || malloc_global_mutex != 0) _exit(1);
      for (unsigned i = 1; i < dropin::heap_count(); ++i)
        if (dropin::heap_at(i)->lock != 0) _exit(1);
      for (int round = 0; round < 2; ++round) {
        std::mt19937_64 rng(forks);
        std::vector<void*> held;
        for (int i = 0; i < 500; ++i) {
          void* p = dropin::allocate(pick_size(rng));
          if (p == nullptr) _exit(2);
          held.push_back(p);
        }
        for (void* p : held) dropin::release(p);
        if (round == 0) {
          pid_t child = getpid();
          pid_t grandchild = fork();
          if (grandchild < 0) _exit(3);
          if (grandchild == 0) {
            child_watch_die_with_parent(child);
            continue;
          }
          if (child_wait(grandchild, 20000) != 0) _exit(4);
          _exit(0);
        }
      }
      _exit(0);
    }
    int status = child_wait(pid, 20000);
    if (status == child_watch_stuck)
      ++stuck;
    else if (status != 0)
      ++failed;
    usleep(2000);
  }
  EXPECT_EQ(busy.finish(), nullptr);
  EXPECT_GT(forks, 0);
  EXPECT_EQ(stuck, 0);
  EXPECT_EQ(failed, 0);
  expect_heap_whole();
}

// A thread whose arena has no room left gets its blocks from the global
// heap, and every block still goes back where it came from. The arena is
// filled by one chunk of nearly its whole share, which touches only the
// pages of two headers.
TEST(DropinArenas, AThreadWhoseArenaIsFullIsServedByTheGlobalHeap) {
  const char* fault = nullptr;
  bool tried = false;
  // Threads take their heaps in turn: the first one given an arena runs the
  // case.
  for (int attempt = 0; attempt < int(max_arenas) + 1 && !tried; ++attempt) {
    std::thread([&] {
      dropin::release(dropin::allocate(64));  // the cache is on: its heap is chosen
      heap_state* h = dropin::tls_cache.heap;
      if (h == nullptr || h == &_gm_) return;
      tried = true;
      void* filler = locked_allocate<mapping::ordinary_only>(h, h->top_size - 64 * 1024);
      if (filler == nullptr) return void(fault = "the arena's share could not be filled");
      std::mt19937_64 rng(7);
      std::vector<block> held;
      size_t from_global = 0;
      for (int i = 0; i < 3000; ++i) {
        size_t n = i % 4 == 0 ? 2048 + rng() % 60000 : 16 + rng() % 2000;
        void* p = dropin::allocate(n);
        if (p == nullptr) return void(fault = "an allocation failed");
        if (global_heap_for(p) == &_gm_) ++from_global;
        uint64_t seed = rng();
        fill_pattern(p, n, seed);
        held.push_back({p, n, seed});
      }
      if (from_global == 0) fault = "no block came from the global heap";
      for (const block& b : held) {
        if (!pattern_intact(b.p, b.n, b.seed)) fault = "a block was damaged";
        dropin::release(b.p);
      }
      dropin::flush_thread_cache();
      heap_lock_guard lock(h);
      release_block(h, filler);
    }).join();
  }
  if (!tried) GTEST_SKIP() << "no arenas: " << dropin::heap_count() << " heap(s)";
  EXPECT_EQ(fault, nullptr);
  expect_heap_whole();
}

}  // namespace
}  // namespace ko
