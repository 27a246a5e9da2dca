// Fork while other threads use the global heap: the child must find the heap
// free of locks and sound, and be able to allocate. Every child gets a
// bounded time; one that does not exit in it is killed and counted as hung,
// so a regression fails the test instead of hanging it.
#include "support/heap_checker.h"
#include "support/patterns.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ko {
namespace {

using test::fill_pattern;
using test::pattern_intact;

// What a child reports by its exit status.
enum child_status : int {
  child_ok = 0,
  heap_unsound_at_fork = 1,
  lock_held_at_fork = 2,
  block_damaged = 3,
  allocation_failed = 4,
  heap_unsound_after_use = 5,
  child_hung = 100,       // not an exit status: killed after its time
  child_crashed = 101,    // killed by a signal
};

// Waits up to limit_ms for the child; kills it when it does not exit.
int wait_bounded(pid_t pid, long limit_ms) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : child_crashed;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (ms >= limit_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return child_hung;
    }
    usleep(1000);
  }
}

// Allocates, fills, checks and frees blocks of sizes from every road below
// direct mapping; false at the first damaged block or failed allocation.
bool churn(std::mt19937_64& rng, int steps, int* failure) {
  constexpr int slots = 48;
  struct live {
    void* p = nullptr;
    size_t n = 0;
    uint64_t seed = 0;
  } held[slots];
  for (int i = 0; i < steps; ++i) {
    live& b = held[rng() % slots];
    if (b.p != nullptr) {
      if (!pattern_intact(b.p, b.n, b.seed)) {
        *failure = block_damaged;
        return false;
      }
      kofree(b.p);
    }
    b.n = rng() % 4 == 0 ? 4096 + rng() % 60000 : rng() % 3000;
    b.p = komalloc(b.n);
    if (b.p == nullptr) {
      *failure = allocation_failed;
      return false;
    }
    b.seed = rng();
    fill_pattern(b.p, b.n, b.seed);
  }
  for (live& b : held) kofree(b.p);
  return true;
}

// The child's whole life: inspect the heap it inherited, use it, inspect it
// again.
[[noreturn]] void child_life(uint64_t seed) {
  if (_gm_.lock != 0 || malloc_global_mutex != 0) _exit(lock_held_at_fork);
  if (!test::heap_problems(&_gm_).empty()) _exit(heap_unsound_at_fork);
  std::mt19937_64 rng(seed);
  int failure = child_ok;
  if (!churn(rng, 3000, &failure)) _exit(failure);
  komalloc_trim(0);
  if (!test::heap_problems(&_gm_).empty()) _exit(heap_unsound_after_use);
  _exit(child_ok);
}

// Six threads allocate and free on the global heap, growing and trimming it
// all the time, while the main thread forks; no child may hang, and each
// must find the heap sound, since the fork waits for a quiet moment.
TEST(Fork, ChildrenOfABusyProcessNeitherHangNorInheritAHalfChangedHeap) {
  // Direct mappings lie outside the segments, where the child's checker
  // could not account for the other threads' blocks; keep every block in
  // the heap. A low trim threshold keeps the break moving under the global
  // mutex.
  ASSERT_EQ(komallopt(KO_M_MMAP_THRESHOLD, -1), 1);
  ASSERT_EQ(komallopt(KO_M_TRIM_THRESHOLD, 64 * 1024), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> thread_failure{child_ok};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      int failure = child_ok;
      while (!stop.load(std::memory_order_relaxed))
        if (!churn(rng, 500, &failure)) {
          thread_failure = failure;
          return;
        }
    });
  usleep(2000);
  std::vector<int> outcomes(child_crashed + 1);
  constexpr int forks = 30;
  for (int c = 0; c < forks; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_life(7000 + c);
    outcomes[wait_bounded(pid, 10000)]++;
    usleep(1000);
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(outcomes[child_ok], forks);
  EXPECT_EQ(outcomes[child_hung], 0);
  EXPECT_EQ(outcomes[child_crashed], 0);
  for (int s : {heap_unsound_at_fork, lock_held_at_fork, block_damaged, allocation_failed, heap_unsound_after_use})
    EXPECT_EQ(outcomes[s], 0) << "children that exited with status " << s;
  EXPECT_EQ(thread_failure.load(), child_ok);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// However many threads race into the start-up, by whichever family, the
// handlers are registered exactly once.
TEST(Fork, StartUpRegistersTheHandlersOnce) {
  ASSERT_EQ(mparams.magic, 0u);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      if (t % 3 == 0) {
        kofree(komalloc(100));
      } else if (t % 3 == 1) {
        destroy_mspace(create_mspace(0, 0));
      } else {
        komallopt(KO_M_TRIM_THRESHOLD, 1 << 20);
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(test::calls_of(os_call::atfork), 1u);
}

}  // namespace
}  // namespace ko
