// Fork while other threads use the global heap: the child must find the heap
// free of locks and sound, and be able to allocate. Every child gets a
// bounded time; one that does not exit in it is killed and counted as hung,
// so a regression fails the test instead of hanging it.
#include "support/block_pattern.h"
#include "support/child_watch.h"
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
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
  child_stuck = 6,    // not an exit status: its stacks were printed, and it was killed
  child_crashed = 7,  // ended by a signal
};

// A healthy child needs milliseconds; one that has not exited in this long
// under the load of the whole test run is stuck.
constexpr long child_limit_ms = 20000;

child_status wait_for(pid_t pid) {
  int status = child_wait(pid, child_limit_ms);
  if (status == child_watch_stuck) return child_stuck;
  if (status == child_watch_signalled || status > heap_unsound_after_use) return child_crashed;
  return static_cast<child_status>(status);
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
    pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      child_watch_die_with_parent(parent);
      child_life(7000 + c);
    }
    outcomes[wait_for(pid)]++;
    usleep(1000);
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(outcomes[child_ok], forks);
  EXPECT_EQ(outcomes[child_stuck], 0);
  EXPECT_EQ(outcomes[child_crashed], 0);
  for (int s : {heap_unsound_at_fork, lock_held_at_fork, block_damaged, allocation_failed, heap_unsound_after_use})
    EXPECT_EQ(outcomes[s], 0) << "children that exited with status " << s;
  EXPECT_EQ(thread_failure.load(), child_ok);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// A process with one thread registers no fork handler, whatever it calls:
// no other thread can hold a lock at its forks. The first lock taken once
// it has a second thread registers them; however many threads race into
// that, by whichever family, they are registered once.
TEST(Fork, HandlersAreRegisteredOnceTheProcessHasThreads) {
  ASSERT_EQ(mparams.magic, 0u);
  // A sanitizer's runtime may have started a thread of its own already.
  if (__libc_single_threaded) {
    kofree(komalloc(100));
    destroy_mspace(create_mspace(0, 0));
    komallopt(KO_M_TRIM_THRESHOLD, 1 << 20);
    EXPECT_EQ(test::calls_of(os_call::atfork), 0u);
    EXPECT_EQ(fork_handlers, fork_handlers_none);
  }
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
  EXPECT_EQ(fork_handlers, fork_handlers_registered);
}

// A fork that lands while another thread registers the handlers copies the
// registration in flight into the child, where no thread will finish it.
// The child's first lock registers them itself, and its heap works.
std::atomic<int> registration_phase{0};
pid_t registering_parent = 0;
void hold_the_registration() {
  if (getpid() != registering_parent) return;
  registration_phase = 1;
  while (registration_phase.load() != 2) {
  }
}

TEST(Fork, AForkDuringTheRegistrationLeavesItToTheChild) {
  registering_parent = getpid();
  test_hooks.before_atfork = hold_the_registration;
  std::thread registering([] { kofree(komalloc(100)); });
  while (registration_phase.load() == 0) {
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child_watch_die_with_parent(registering_parent);
    if ((fork_handlers & 3) != fork_handlers_in_flight) _exit(heap_unsound_at_fork);
    // Should the C library count the child as single-threaded again, it
    // registers once the child has a thread of its own.
    if (__libc_single_threaded) std::thread([] {}).join();
    void* p = komalloc(100);
    if (p == nullptr) _exit(allocation_failed);
    kofree(p);
    if (fork_handlers != fork_handlers_registered) _exit(heap_unsound_after_use);
    _exit(test::heap_problems(&_gm_).empty() ? child_ok : heap_unsound_after_use);
  }
  registration_phase = 2;
  EXPECT_EQ(wait_for(pid), child_ok);
  registering.join();
  test_hooks.before_atfork = nullptr;
  EXPECT_EQ(fork_handlers, fork_handlers_registered);
}

// A fork in the middle of the start-up: another thread holds the global
// mutex, as the start-up does while it sets the parameters, and the heap's
// flags do not yet say that it has a lock. The fork waits for the mutex,
// and the child starts the heap up itself.
TEST(Fork, AForkDuringTheStartUpWaitsForIt) {
  ASSERT_EQ(mparams.magic, 0u);
  std::atomic<int> phase{0};
  std::thread starting([&] {
    acquire_word(&malloc_global_mutex);
    phase = 1;
    usleep(50000);
    phase = 2;
    release_word(&malloc_global_mutex);
  });
  while (phase.load() == 0) {
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child_watch_die_with_parent(parent);
    if (phase.load() != 2 || malloc_global_mutex != 0 || _gm_.lock != 0) _exit(lock_held_at_fork);
    void* p = komalloc(100);
    if (p == nullptr) _exit(allocation_failed);
    kofree(p);
    _exit(test::heap_problems(&_gm_).empty() ? child_ok : heap_unsound_after_use);
  }
  EXPECT_EQ(wait_for(pid), child_ok);
  starting.join();
}

}  // namespace
}  // namespace ko
