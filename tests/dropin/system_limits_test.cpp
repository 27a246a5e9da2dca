// The replacement serves what the system can give, whatever its growth
// unit and whoever else moves the program break: under an address space
// limit that refuses a whole unit, requests of 8 MiB (mapped alone at first,
// then from the heap once the map threshold has risen above them) are
// served time after time; with another party moving the break before half
// of the heap's sbrk calls, every request of about 210 KB is served. Each
// test runs in a process of its own.
#include "komalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The C library's own sbrk, behind the one below.
extern "C" void* __sbrk(intptr_t increment);

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

// While set, another party moves the break, by 1 byte to 64 KiB, before
// about half of the heap's sbrk calls.
bool foreign_mover = false;
uint64_t mover_state = 88172645463325252u;
int foreign_moves = 0, heap_sbrk_calls = 0;

uint64_t next_random() {
  mover_state ^= mover_state << 13;
  mover_state ^= mover_state >> 7;
  mover_state ^= mover_state << 17;
  return mover_state;
}

}  // namespace

// This program's sbrk, which the preloaded heap calls in place of the C
// library's, as it would any other definition a program makes.
extern "C" void* sbrk(intptr_t increment) noexcept {
  if (foreign_mover) {
    ++heap_sbrk_calls;
    if (next_random() % 2 == 0) {
      __sbrk(static_cast<intptr_t>(1 + next_random() % (64 * KiB)));
      ++foreign_moves;
    }
  }
  return __sbrk(increment);
}

namespace {

// Runs body in a child process; its exit status 0 passes, and what it
// printed is returned for the failure message.
struct child_report {
  bool passed;
  std::string output;
};
template <class Body>
child_report in_child(Body body) {
  int out[2];
  if (pipe(out) != 0) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    int status = body();
    fflush(nullptr);
    _exit(status);
  }
  close(out[1]);
  child_report r{false, ""};
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

class UnitBeyondTheLimit : public testing::TestWithParam<size_t> {};

// 200 requests of 8 MiB, each freed before the next, with 256 MiB of
// address space beyond what the process holds.
TEST_P(UnitBeyondTheLimit, EveryRequestOfEightMiBIsServed) {
  const size_t unit = GetParam();
  child_report r = in_child([unit] {
    if (komallopt(KO_M_GRANULARITY, static_cast<int>(unit)) != 1) return 2;
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%ld", &pages) != 1) return 3;
    fclose(f);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * 4096 + 256 * MiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
      char* volatile p = static_cast<char*>(malloc(8 * MiB));
      if (p == nullptr) {
        ++refused;
        continue;
      }
      memset(p, 1, 4096);
      free(p);
    }
    void* own = mmap(nullptr, 100 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    printf("%d of 200 refused; the program %s map 100 MiB itself\n", refused, own == MAP_FAILED ? "cannot" : "can");
    return refused == 0 && own != MAP_FAILED ? 0 : 1;
  });
  EXPECT_TRUE(r.passed) << r.output;
}
INSTANTIATE_TEST_SUITE_P(Units, UnitBeyondTheLimit, testing::Values(64 * MiB, 256 * MiB, 1024 * MiB),
                         [](const testing::TestParamInfo<size_t>& i) { return std::to_string(i.param / MiB) + "MiB"; });

TEST(BreakMovedByAnotherParty, EveryRequestIsServed) {
  ASSERT_EQ(komallopt(KO_M_USE_BREAK, 1), 1);
  struct block {
    unsigned char* p;
    size_t n;
  };
  std::vector<block> blocks;
  int refused = 0;
  foreign_mover = true;
  for (int i = 0; i < 200; ++i) {
    size_t n = 200 * KiB + next_random() % (20 * KiB);
    auto* p = static_cast<unsigned char*>(malloc(n));
    if (p == nullptr) {
      ++refused;
      continue;
    }
    memset(p, static_cast<int>(blocks.size() & 0xFF), n);
    blocks.push_back({p, n});
  }
  foreign_mover = false;
  EXPECT_EQ(refused, 0) << "of 200, with " << foreign_moves << " moves before " << heap_sbrk_calls
                        << " calls of the heap";
  EXPECT_GT(foreign_moves, 20);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const block& b = blocks[i];
    size_t k = 0;
    while (k < b.n && b.p[k] == (i & 0xFF)) ++k;
    EXPECT_EQ(k, b.n) << "block " << i << " of " << b.n << " bytes damaged";
  }
  for (const block& b : blocks) free(b.p);
}

}  // namespace
