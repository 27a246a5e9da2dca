// The arenas behind the thread caches, as a program sees them: the span is
// reserved only once a third thread allocates, and only as large as the
// setting asks; a block goes back to the heap it came from through every
// release a program may use, by the C library's names and by the library's
// own, from whichever thread; and once everything is freed, the heaps hold
// nothing in use. Each case runs in a fresh child process, where the
// arenas are set up for the first time.
#include "komalloc.h"
#include "orvik_cont.h"
#include "support/block_pattern.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t share = size_t(1) << 32;

// True when the process has a mapping of exactly `length` bytes.
bool has_mapping_of(size_t length) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t from = 0, to = 0;
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2) found = to - from == length;
  }
  fclose(maps);
  return found;
}

// Runs body in a child with the environment variable set (or unset when
// value is null); the child's exit code, or -1 when it did not exit.
template <class Body>
int in_child(const char* value, Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (value != nullptr)
      setenv("KOMALLOC_ARENAS", value, 1);
    else
      unsetenv("KOMALLOC_ARENAS");
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A thread that allocates once.
void allocate_in_a_thread() {
  std::thread([] { free(malloc(64)); }).join();
}
// Two more threads than the process's first: the arenas are set up.
void allocate_in_threads() {
  allocate_in_a_thread();
  allocate_in_a_thread();
}

TEST(Arenas, TheSpanIsReservedOnlyForAThirdThreadAndAsTheSettingAsks) {
  struct {
    const char* setting;
    size_t span;  // 0: no span
  } cases[] = {{"3", 2 * share}, {"5", 4 * share}, {"1", 0}};
  for (const auto& c : cases) {
    int code = in_child(c.setting, [&] {
      free(malloc(64));
      allocate_in_a_thread();
      if (c.span != 0 && has_mapping_of(c.span)) return 2;  // reserved for the second thread already
      allocate_in_a_thread();
      return c.span == 0 || has_mapping_of(c.span) ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "KOMALLOC_ARENAS=" << c.setting;
  }
}

// mallopt's M_ARENA_MAX sets the number before the set-up, over the
// environment, and is refused once the span is reserved.
TEST(Arenas, ArenaMaxSetsTheNumberUntilTheSpanIsReserved) {
  int code = in_child("8", [] {
    if (mallopt(M_ARENA_MAX, 3) != 1) return 9;
    allocate_in_threads();
    if (!has_mapping_of(2 * share)) return 10;
    return mallopt(M_ARENA_MAX, 5) == 0 ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
}

TEST(Arenas, NoSpanUnderAnAddressSpaceLimit) {
  int code = in_child("4", [] {
    struct rlimit r = {size_t(64) << 30, size_t(64) << 30};
    if (setrlimit(RLIMIT_AS, &r) != 0) return 4;
    allocate_in_threads();
    return has_mapping_of(3 * share) ? 5 : 0;
  });
  EXPECT_EQ(code, 0);
}

// malloc_info writes one heap element per heap.
TEST(Arenas, MallocInfoWritesEveryHeap) {
  int code = in_child("3", [] {
    allocate_in_threads();
    char buffer[8192] = {};
    FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
    if (out == nullptr || malloc_info(0, out) != 0) return 12;
    fclose(out);
    std::string xml = buffer;
    for (const char* heap : {"<heap nr=\"0\">", "<heap nr=\"1\">", "<heap nr=\"2\">"})
      if (xml.find(heap) == std::string::npos) return 13;
    return xml.find("<heap nr=\"3\">") == std::string::npos ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
}

// A footprint limit set on the global heap by name bounds what the threads
// of arenas allocate too: they fail with ENOMEM near the limit instead of
// filling their shares.
TEST(Arenas, TheGlobalFootprintLimitBoundsTheArenasThreads) {
  int code = in_child("4", [] {
    allocate_in_threads();
    komalloc_set_footprint_limit(komalloc_footprint() + (size_t(8) << 20));
    int result = 0;
    std::thread([&result] {
      // No container that would allocate (and throw) near the limit.
      constexpr size_t most = (size_t(64) << 20) / 1000;
      static void* held[most];
      size_t count = 0;
      while (count < most && (held[count] = malloc(1000)) != nullptr) ++count;
      if (count == most)
        result = 15;
      else if (count * 1000 < (size_t(4) << 20))
        result = 16;
      for (size_t i = 0; i < count; ++i) free(held[i]);
    }).join();
    return result;
  });
  EXPECT_EQ(code, 0);
}

struct block {
  void* p;
  size_t n;
  uint64_t seed;
};

// Every road back: each block is freed by another thread than the one
// that allocated it, by one of the releases a program may use.
int blocks_cross_threads_and_go_home() {
  malloc_trim(0);
  size_t baseline = mallinfo2().uordblks;
  constexpr int threads = 6;
  constexpr int per_thread = 3000;
  std::vector<block> made[threads];
  std::mutex lock;
  int failures = 0;
  auto fail = [&] {
    std::lock_guard<std::mutex> g(lock);
    ++failures;
  };
  std::vector<std::thread> makers;
  for (int t = 0; t < threads; ++t) {
    makers.emplace_back([&, t] {
      uint64_t x = 88172645463325252ull * (t + 1);
      for (int i = 0; i < per_thread; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Small, medium, and now and then large.
        size_t n = i % 97 == 0 ? 300000 + x % 200000 : i % 5 == 0 ? 2048 + x % 60000 : 1 + x % 2000;
        void* p = malloc(n);
        if (p == nullptr) return fail();
        uint64_t seed = x;
        ko::test::fill_pattern(p, n, seed);
        made[t].push_back({p, n, seed});
      }
    });
  }
  for (auto& m : makers) m.join();
  std::vector<std::thread> freers;
  for (int t = 0; t < threads; ++t) {
    freers.emplace_back([&, t] {
      std::vector<block>& mine = made[(t + 1) % threads];
      std::vector<void*> bulk;
      for (size_t i = 0; i < mine.size(); ++i) {
        block b = mine[i];
        if (ko::test::pattern_mismatch(b.p, b.n, b.seed) != b.n || malloc_usable_size(b.p) < b.n) return fail();
        switch (i % 8) {
          case 0: free(b.p); break;
          case 1: kofree(b.p); break;
          case 2: orvik_cont_free(b.p); break;
          case 3: bulk.push_back(b.p); break;
          case 4: {  // grown by realloc, moving as it must
            void* q = realloc(b.p, b.n * 3 + 100);
            if (q == nullptr || ko::test::pattern_mismatch(q, b.n, b.seed) != b.n) return fail();
            free(q);
            break;
          }
          case 5: {  // by korealloc, both ways
            void* q = korealloc(b.p, b.n % 2 ? b.n / 2 + 1 : b.n * 2 + 5000);
            size_t kept = b.n % 2 ? b.n / 2 + 1 : b.n;
            if (q == nullptr || ko::test::pattern_mismatch(q, kept, b.seed) != kept) return fail();
            kofree(q);
            break;
          }
          case 6: {  // resized where it lies, or refused and left whole
            void* q = korealloc_in_place(b.p, b.n + 1);
            if (q != nullptr && q != b.p) return fail();
            if (ko::test::pattern_mismatch(b.p, b.n, b.seed) != b.n) return fail();
            size_t got = 0;
            orvik_cont_grow(b.p, b.n + 16, b.n + 4096, &got);
            if (ko::test::pattern_mismatch(b.p, b.n, b.seed) != b.n) return fail();
            free(b.p);
            break;
          }
          default: {  // freed and its bytes reused at once by this thread
            free(b.p);
            void* q = malloc(b.n);
            if (q == nullptr) return fail();
            memset(q, 0x5a, b.n);
            free(q);
          }
        }
      }
      kobulk_free(bulk.data(), bulk.size());
    });
  }
  for (auto& f : freers) f.join();
  for (auto& m : made) std::vector<block>().swap(m);
  std::vector<std::thread>().swap(makers);
  std::vector<std::thread>().swap(freers);
  malloc_trim(0);
  // The threads are gone and their caches with them; what is still in use
  // is what the C library keeps of its own.
  size_t in_use = mallinfo2().uordblks;
  if (failures != 0) return 6;
  if (in_use > baseline + (size_t(64) << 10)) {
    fprintf(stderr, "in use: %zu bytes before, %zu after\n", baseline, in_use);
    return 7;
  }
  return 0;
}

TEST(Arenas, BlocksCrossThreadsAndGoBackToTheirHeapsByEveryRoad) {
  EXPECT_EQ(in_child("4", blocks_cross_threads_and_go_home), 0);
  // And the same with the global heap alone.
  EXPECT_EQ(in_child("1", blocks_cross_threads_and_go_home), 0);
}

// A child of fork inherits blocks of every arena; it frees them, and
// allocates in them through a thread of its own.
TEST(Arenas, AChildOfForkFreesAndAllocatesInEveryArena) {
  int code = in_child("4", [] {
    std::vector<void*> held[4];
    std::vector<std::thread> ts;
    for (auto& h : held)
      ts.emplace_back([&h] {
        for (int i = 0; i < 500; ++i) h.push_back(malloc(16 + (i * 37) % 3000));
      });
    for (auto& t : ts) t.join();
    pid_t pid = fork();
    if (pid == 0) {
      for (auto& h : held)
        for (void* p : h) free(p);
      std::thread([] {
        for (int i = 0; i < 2000; ++i) free(malloc(16 + (i * 53) % 5000));
      }).join();
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 8;
    return WEXITSTATUS(status);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
