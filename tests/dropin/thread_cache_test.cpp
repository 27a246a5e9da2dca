// The per-thread cache in front of the global heap: what it holds and when
// it lets go, blocks freed by other threads, the off switch, and the checks
// that catch a cached block used again after its free.
//
// A cached block is, to the heap, a chunk still in use: the heap's in-use
// bytes (mallinfo2's uordblks, from a walk of the heap) count it until the
// cache gives it back. That is what most tests below measure.
#include "cache_fixture.h"
#include "dropin/thread_cache.h"
#include "support/block_pattern.h"

#include "komalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ko::dropin::cache_bin_limit;
using ko::dropin::cache_byte_limit;
using ko::dropin::largest_cached_chunk;
using ko::dropin::refill_byte_limit;
using ko::test::fill_pattern;
using ko::test::pattern_intact;

namespace {

using ko::dropin_test::in_use;

constexpr size_t KiB = 1024;

// The request whose chunk is exactly chunk_size bytes.
constexpr size_t request_for(size_t chunk_size) { return chunk_size - 8; }

// per_size blocks of every size in sizes, allocated in turn, then freed in
// the same order. The pointers are kept where no allocation of their own
// is cached alongside.
void allocate_and_free(const std::vector<size_t>& sizes, size_t per_size) {
  static void* blocks[16384];
  size_t n = 0;
  for (size_t i = 0; i < per_size; ++i)
    for (size_t s : sizes) blocks[n++] = malloc(s);
  for (size_t i = 0; i < n; ++i) free(blocks[i]);
}

std::vector<size_t> every_cached_size() {
  std::vector<size_t> sizes;
  for (size_t c = 32; c <= largest_cached_chunk; c += 16) sizes.push_back(request_for(c));
  return sizes;
}

struct ThreadCache : ko::dropin_test::cache_fixture {};

TEST_F(ThreadCache, AFreedBlockWaitsForTheNextRequestOfItsChunkSize) {
  void* p = malloc(100);
  size_t usable = malloc_usable_size(p);  // the chunk may be a little longer than asked
  size_t live = cached();
  free(p);
  bool still_in_heap_use = cached() == live;
  bool free_to_the_caller = malloc_usable_size(p) == 0;
  void* again = malloc(usable - 7);  // the same chunk size
  EXPECT_TRUE(still_in_heap_use);
  EXPECT_TRUE(free_to_the_caller);
  EXPECT_EQ(again, p);
  EXPECT_EQ(malloc_usable_size(again), usable);
  free(again);
}

TEST_F(ThreadCache, ABinHoldsAtMostItsLimit) {
  for (size_t chunk : {32, 256, 1024, 2048}) {
    allocate_and_free({request_for(chunk)}, 1000);
    size_t held = cached();
    EXPECT_GT(held, 0u) << chunk;
    // A refill may have put a chunk 16 bytes longer into the next bin up,
    // and the list of sizes is a small block of its own.
    EXPECT_LE(held, cache_bin_limit(chunk) * chunk * 3 / 2 + 64) << chunk;
    malloc_trim(0);
  }
}

// A thread that only allocates blocks of a size (as one that allocates
// what other threads free does) runs its bin dry again and again: each
// refill takes twice as many blocks as the last, up to half the bin's limit
// and refill_byte_limit's worth, so that it takes the heap's lock once per
// many blocks but holds little beyond what it uses.
TEST_F(ThreadCache, RefillsGrowUpToTheirByteLimit) {
  static void* blocks[200];
  for (size_t chunk : {64, 512, 1024, 2048}) {
    size_t most_ahead = 0;
    for (size_t i = 0; i < 200; ++i) {
      blocks[i] = malloc(request_for(chunk));
      most_ahead = std::max(most_ahead, cached() - (i + 1) * chunk);  // cached, beyond the live blocks
    }
    for (void* p : blocks) free(p);
    malloc_trim(0);
    size_t largest_batch = std::min(cache_bin_limit(chunk) / 2 * chunk, refill_byte_limit);
    EXPECT_LE(most_ahead, largest_batch) << chunk;
    EXPECT_GE(most_ahead, largest_batch / 2) << chunk;
  }
}

TEST_F(ThreadCache, AThreadsCacheHoldsAtMostItsByteLimit) {
  allocate_and_free(every_cached_size(), 40);
  EXPECT_GT(cached(), cache_byte_limit / 4);
  EXPECT_LE(cached(), cache_byte_limit + largest_cached_chunk);
}

// Above the medium sizes (medium_cache_test.cpp), nothing is cached.
TEST_F(ThreadCache, LargerBlocksGoStraightBackToTheHeap) {
  // The list itself is a small block, whose miss may take a whole refill
  // batch once earlier tests have grown it: counted before, not after.
  std::vector<size_t> sizes{ko::dropin::largest_medium_request + 16, 100 * KiB};
  SetUp();
  allocate_and_free(sizes, 10);
  EXPECT_LE(cached(), 64u);
}

TEST_F(ThreadCache, MallocTrimEmptiesTheCallersCache) {
  allocate_and_free(every_cached_size(), 2);
  ASSERT_GT(cached(), 0u);
  malloc_trim(0);
  EXPECT_EQ(cached(), 0u);
}

TEST_F(ThreadCache, AnExitingThreadGivesItsCacheBack) {
  std::thread([] { allocate_and_free(every_cached_size(), 1); }).join();  // no bin overflows
  // The C library's own bookkeeping of a thread may stay behind.
  EXPECT_LT(cached(), 2 * KiB);
}

// A thread frees blocks that another thread allocated; they wait in the
// freeing thread's cache and serve its own next requests.
TEST_F(ThreadCache, BlocksFreedByAnotherThreadServeTheFreeingThread) {
  constexpr size_t n = 16, size = 200;
  std::vector<void*> blocks(n);
  std::thread([&] {
    for (void*& p : blocks) p = malloc(size);
  }).join();
  size_t before = cached();
  for (void* p : blocks) free(p);
  EXPECT_EQ(cached(), before) << "cached here, still in use to the heap";
  for (size_t i = n; i-- > 0;) EXPECT_EQ(malloc(size), blocks[i]) << i;
  for (void* p : blocks) free(p);
}

// Once the process has had a second thread, the fork handlers give the
// forking thread's cache back to the child's heap. (A process that never
// had one registers no handler, and its child keeps the cache as it was.)
TEST_F(ThreadCache, TheChildOfForkStartsWithAnEmptyCache) {
  std::thread([] { free(malloc(1)); }).join();
  SetUp();  // the C library's own bookkeeping of the thread may stay behind
  allocate_and_free(every_cached_size(), 2);
  size_t held = cached();
  ASSERT_GT(held, 0u);
  pid_t child = fork();
  if (child == 0) _exit(cached() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(cached(), held) << "the parent keeps its cache";
}

// A request refused under a footprint limit first gets the blocks of the
// thread's cache back into the heap, where they merge with their
// neighbours, and is tried again.
TEST_F(ThreadCache, ARequestRefusedByTheFootprintLimitEmptiesTheCacheFirst) {
  allocate_and_free(every_cached_size(), 2);
  ASSERT_GT(cached(), 0u);
  komalloc_set_footprint_limit(komalloc_footprint());
  void* p = malloc(4 * 1024 * KiB);
  komalloc_set_footprint_limit(0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cached(), 0u);
}

// The checks run in a child process of their own: gtest runs the test
// binary again for each, so that the child's cache starts fresh.
struct ThreadCacheDeath : ThreadCache {
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadCache::SetUp();
  }
};

TEST_F(ThreadCacheDeath, ASecondFreeOfACachedBlockAborts) {
  EXPECT_EXIT(
      {
        void* p = malloc(48);
        free(p);
        free(p);
      },
      testing::KilledBySignal(SIGABRT), "");
  // Also when the bin is full at the second free and about to give blocks
  // back to the heap.
  EXPECT_EXIT(
      {
        std::vector<void*> blocks;
        for (size_t i = 0; i < cache_bin_limit(64); ++i) blocks.push_back(malloc(request_for(64)));
        for (void* p : blocks) free(p);
        free(blocks.back());
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST_F(ThreadCacheDeath, ReallocOfACachedBlockAborts) {
  EXPECT_EXIT(
      {
        void* p = malloc(48);
        free(p);
        void* q = realloc(p, 64);
        fprintf(stderr, "%p\n", q);
      },
      testing::KilledBySignal(SIGABRT), "");
}

// A freed block written over after its free: its link now leads to a block
// of another size, which the cache must not hand out.
TEST_F(ThreadCacheDeath, ACorruptedLinkAborts) {
  EXPECT_EXIT(
      {
        void* other = malloc(300);
        void* p = malloc(48);
        free(p);
        *static_cast<void**>(p) = other;
        void* again = malloc(48);
        void* wrong = malloc(48);
        fprintf(stderr, "%p %p\n", again, wrong);
      },
      testing::KilledBySignal(SIGABRT), "");
}

// A link deeper in a bin is checked when the bin is given back to the heap
// as a whole: a link written over there decodes outside the heap.
TEST_F(ThreadCacheDeath, ACorruptedLinkDeepInABinAbortsWhenTheBinGoesBack) {
  EXPECT_EXIT(
      {
        void* blocks[3];
        for (void*& p : blocks) p = malloc(48);
        for (void* p : blocks) free(p);
        *static_cast<uintptr_t*>(blocks[1]) ^= uintptr_t(1) << 40;
        malloc_trim(0);
        fprintf(stderr, "given back\n");
      },
      testing::KilledBySignal(SIGABRT), "");
}

// Off, every free goes back to the heap at once and every request comes
// from it, as with kofree and komalloc.
TEST_F(ThreadCacheDeath, TurnedOffEveryBlockGoesStraightBackToTheHeap) {
  setenv("KOMALLOC_THREAD_CACHE", "0", 1);
  EXPECT_EXIT(
      {
        size_t before = in_use();
        allocate_and_free(every_cached_size(), 4);
        bool none_cached = in_use() == before;
        void* p = malloc(100);
        free(p);
        bool free_in_heap = komalloc_usable_size(p) == 0;
        exit(none_cached && free_in_heap ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("KOMALLOC_THREAD_CACHE");
}

// Threads allocate blocks of every cached size and more, write them, hand
// half to other threads and free the rest themselves; every block is read
// back before its free. A block handed out twice, or changed while live,
// shows up as a wrong pattern.
TEST(ThreadCacheStress, BlocksPassedBetweenThreadsKeepTheirContents) {
  constexpr int threads = 8;
  constexpr size_t ops = 100000;
  struct block {
    unsigned char* p;
    size_t size;
    uint64_t tag;
  };
  struct mailbox {
    std::mutex lock;
    std::vector<block> items;
  };
  std::vector<mailbox> boxes(threads);
  std::atomic<size_t> bad{0};
  auto check_and_free = [&](const block& b) {
    if (!pattern_intact(b.p, b.size, b.tag)) bad++;
    free(b.p);
  };
  auto body = [&](int self) {
    std::mt19937_64 random(static_cast<uint64_t>(self) + 1);
    std::vector<block> live;
    for (size_t op = 0; op < ops; ++op) {
      size_t size = 1 + random() % (random() % 8 == 0 ? 3 * largest_cached_chunk : 300);
      block b{static_cast<unsigned char*>(malloc(size)), size, random()};
      fill_pattern(b.p, size, b.tag);
      if (random() % 2 == 0) {
        mailbox& to = boxes[random() % threads];
        std::lock_guard<std::mutex> hold(to.lock);
        to.items.push_back(b);
      } else {
        live.push_back(b);
      }
      if (live.size() > 500) {
        size_t i = random() % live.size();
        check_and_free(live[i]);
        live[i] = live.back();
        live.pop_back();
      }
      if (op % 64 == 0) {
        std::vector<block> mine;
        {
          std::lock_guard<std::mutex> hold(boxes[self].lock);
          mine.swap(boxes[self].items);
        }
        for (const block& m : mine) check_and_free(m);
      }
    }
    for (const block& b : live) check_and_free(b);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
  for (std::thread& t : pool) t.join();
  for (mailbox& m : boxes)
    for (const block& b : m.items) check_and_free(b);
  EXPECT_EQ(bad.load(), 0u);
}

}  // namespace

namespace {

// Blocks of request_for(64) bytes that a thread allocates and frees, far
// more than its bin holds: the older halves of its full bin wait in the
// depot for other threads.
struct overflowing_thread {
  static constexpr size_t count = 1000;
  void* blocks[count];
  void run() {
    for (void*& p : blocks) p = malloc(request_for(64));
    for (void* p : blocks) free(p);
  }
  bool holds(const void* p) const {
    for (void* q : blocks)
      if (q == p) return true;
    return false;
  }
};

// This thread allocates, another frees: the older halves of the freeing
// thread's full bin wait in the depot, and serve this thread's next
// requests without going through the heap.
TEST_F(ThreadCache, AFullBinsBlocksServeAnotherThreadThroughTheDepot) {
  static overflowing_thread blocks;
  for (void*& p : blocks.blocks) p = malloc(request_for(64));
  std::thread([] {
    for (void* p : blocks.blocks) free(p);
  }).join();
  size_t held = cached();
  EXPECT_GT(held, cache_bin_limit(64) * 64u) << "the freeing thread has exited; the depot keeps its chains";
  static void* again[256];
  bool from_depot = false;
  for (void*& p : again) {
    p = malloc(request_for(64));
    from_depot = from_depot || blocks.holds(p);
  }
  EXPECT_TRUE(from_depot);
  for (void* p : again) free(p);
  malloc_trim(0);  // empties the depot too
  EXPECT_LT(cached(), 2 * KiB);
}

// A thread alone leaves nothing in the depot: nobody else wants its blocks.
TEST_F(ThreadCache, TheDepotKeepsNoChainThatNoOtherThreadWants) {
  std::atomic<bool> started{false}, done{false};
  std::thread idle_but_cached([&] {  // a second thread with a cache, as a program's idle main thread
    free(malloc(100));
    started = true;
    while (!done.load()) std::this_thread::yield();
  });
  while (!started.load()) std::this_thread::yield();
  static overflowing_thread alone;
  alone.run();
  size_t held = cached();
  done = true;
  idle_but_cached.join();
  EXPECT_LE(held, cache_bin_limit(64) * 64u + KiB) << "no more than the thread's own bin";
}

// Forks while other threads pass blocks through their caches and the
// depot: every child can allocate and exits.
TEST(ThreadCacheFork, ChildrenOfABusyProcessAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t)
    busy.emplace_back([&] {
      static thread_local void* blocks[256];
      while (!stop.load(std::memory_order_relaxed)) {
        for (void*& p : blocks) p = malloc(request_for(64 + 16 * (reinterpret_cast<uintptr_t>(&p) % 7)));
        for (void* p : blocks) free(p);
      }
    });
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    pid_t child = fork();
    if (child == 0) {
      alarm(10);
      for (int j = 0; j < 1000; ++j) free(malloc(request_for(64)));
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
