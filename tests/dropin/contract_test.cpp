// The C library's contracts, where they differ from the global heap's:
// errno on failure, alignment checks, overflow checks, realloc of 0 bytes,
// and free keeping errno.
#include "komalloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;
// Sizes no heap can serve, hidden from the compiler, which would refuse the
// calls otherwise.
size_t unknown_to_the_compiler(size_t v) {
  volatile size_t hidden = v;
  return hidden;
}
const size_t huge = unknown_to_the_compiler(SIZE_MAX);

struct failing_call {
  const char* name;
  std::function<void*()> call;
};

void expect_all_fail_with_enomem(const std::vector<failing_call>& calls) {
  for (const failing_call& c : calls) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(Contract, EveryFailedAllocationSetsEnomem) {
  void* kept = malloc(100);
  std::memset(kept, 7, 100);
  expect_all_fail_with_enomem({
      {"malloc", [] { return malloc(huge); }},
      {"malloc just under the largest request", [] { return malloc(huge - 200); }},
      {"calloc overflowing", [] { return calloc(huge / 2, 3); }},
      {"calloc", [] { return calloc(1, huge); }},
      {"realloc", [=] { return realloc(kept, huge); }},
      {"reallocarray overflowing", [=] { return reallocarray(kept, huge / 2, 4); }},
      {"reallocarray", [=] { return reallocarray(kept, 1, huge); }},
      {"memalign", [] { return memalign(64, huge); }},
      {"aligned_alloc", [] { return aligned_alloc(4096, huge - 4096); }},
      {"valloc", [] { return valloc(huge); }},
      {"pvalloc rounding past the end", [] { return pvalloc(huge - 100); }},
  });
  // A failed resize leaves the block as it was.
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char*>(kept)[i], 7);
  free(kept);
}

// A footprint limit makes the global heap refuse without touching errno;
// the drop-in functions still report ENOMEM, after trying once more.
TEST(Contract, AllocationsRefusedByAFootprintLimitSetEnomem) {
  void* kept = malloc(100);
  komalloc_set_footprint_limit(komalloc_footprint());
  expect_all_fail_with_enomem({
      {"malloc", [] { return malloc(8 * MiB); }},
      {"calloc", [] { return calloc(8, MiB); }},
      {"realloc", [=] { return realloc(kept, 8 * MiB); }},
      {"memalign", [] { return memalign(4096, 8 * MiB); }},
      {"aligned_alloc", [] { return aligned_alloc(64, 8 * MiB); }},
      {"valloc", [] { return valloc(8 * MiB); }},
      {"pvalloc", [] { return pvalloc(8 * MiB); }},
  });
  void* p = &p;
  EXPECT_EQ(posix_memalign(&p, 64, 8 * MiB), ENOMEM);
  EXPECT_EQ(p, &p);
  komalloc_set_footprint_limit(0);
  free(kept);
}

TEST(Contract, AlignmentsThatAreNotPowersOfTwoAreRefused) {
  for (size_t a : {size_t(0), size_t(3), size_t(24), size_t(48), size_t(1000), (size_t(1) << 63) + 1}) {
    SCOPED_TRACE(a);
    errno = 0;
    EXPECT_EQ(aligned_alloc(a, 100), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  // posix_memalign also refuses powers of two below the pointer size, and
  // reports by its result alone.
  for (size_t a : {size_t(0), size_t(1), size_t(2), size_t(4), size_t(12), size_t(24), size_t(40)}) {
    SCOPED_TRACE(a);
    void* p = &p;
    errno = 1234;
    EXPECT_EQ(posix_memalign(&p, a, 100), EINVAL);
    EXPECT_EQ(p, &p);
    EXPECT_EQ(errno, 1234);
  }
  void* p = &p;
  errno = 1234;
  EXPECT_EQ(posix_memalign(&p, 64, huge - 64), ENOMEM);
  EXPECT_EQ(p, &p);
  EXPECT_EQ(errno, 1234);
  errno = 0;
  EXPECT_EQ(memalign((size_t(1) << 63) + 1, 100), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Contract, AlignedBlocksHaveTheirAlignment) {
  struct aligned_form {
    const char* name;
    std::function<void*(size_t, size_t)> call;
  };
  const aligned_form forms[] = {
      {"aligned_alloc", [](size_t a, size_t n) { return aligned_alloc(a, n); }},
      {"memalign", [](size_t a, size_t n) { return memalign(a, n); }},
      {"posix_memalign",
       [](size_t a, size_t n) {
         void* p = nullptr;
         return posix_memalign(&p, a, n) == 0 ? p : nullptr;
       }},
  };
  for (const aligned_form& f : forms) {
    for (size_t a = sizeof(void*); a <= MiB; a <<= 1) {
      // 100 is no multiple of the larger alignments: still accepted.
      for (size_t n : {size_t(0), size_t(100), 300 * KiB}) {
        SCOPED_TRACE(testing::Message() << f.name << " alignment " << a << " size " << n);
        void* p = f.call(a, n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
        EXPECT_GE(malloc_usable_size(p), n);
        std::memset(p, 1, n);
        free(p);
      }
    }
  }
  // memalign rounds an alignment up to a power of two, as the C library does.
  void* p = memalign(48, 100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  free(p);

  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* v = valloc(100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % page, 0u);
  void* pv = pvalloc(100);  // whole pages
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % page, 0u);
  EXPECT_GE(malloc_usable_size(pv), page);
  free(v);
  free(pv);
}

// realloc(p, 0) with p not null frees p and returns null, as glibc does;
// reallocarray with a zero count does the same. realloc(NULL, 0) is malloc(0).
TEST(Contract, ReallocToZeroBytesFrees) {
  // Set by the program, the map threshold stays: large blocks are mapped
  // alone and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  free(malloc(1));
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "realloc" : "reallocarray");
    size_t before = komalloc_footprint();
    void* p = malloc(MiB);  // mapped alone: its release shows in the footprint
    ASSERT_GT(komalloc_footprint(), before);
    errno = 1234;
    EXPECT_EQ(form == 0 ? realloc(p, 0) : reallocarray(p, 0, 16), nullptr);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(komalloc_footprint(), before);
  }
  void* p = realloc(nullptr, 0);
  ASSERT_NE(p, nullptr);
  free(p);
}

TEST(Contract, MallocTrimAndUsableSize) {
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);
  void* p = malloc(100);
  EXPECT_EQ(malloc_usable_size(p), komalloc_usable_size(p));
  EXPECT_GE(malloc_usable_size(p), 100u);
  free(p);

  // Many small blocks freed leave a top of about 1 MiB, below the trim
  // threshold; malloc_trim gives it back.
  mallopt(M_TRIM_THRESHOLD, 64 * MiB);
  void* blocks[512];
  for (void*& b : blocks) b = malloc(2 * KiB);
  for (void* b : blocks) free(b);
  size_t before = komalloc_footprint();
  EXPECT_EQ(malloc_trim(0), 1);
  EXPECT_LE(komalloc_footprint() + 512 * KiB, before);
}

// free keeps errno on every road: small, tree and mapped blocks, a free that
// trims the heap, and free(NULL).
TEST(Contract, FreeKeepsErrno) {
  mallopt(M_TRIM_THRESHOLD, 64 * KiB);
  void* small = malloc(40);
  void* large = malloc(5000);
  void* guard = malloc(40);  // keeps large out of the top
  void* mapped = malloc(MiB);
  void* trimming[64];  // 4 MiB: the heap grows, and its top takes the new threshold
  for (void*& b : trimming) b = malloc(64 * KiB);
  for (void* p : {small, large, mapped, static_cast<void*>(nullptr)}) {
    errno = 4242;
    free(p);
    EXPECT_EQ(errno, 4242);
  }
  size_t before = komalloc_footprint();
  errno = 4242;
  for (void* b : trimming) free(b);
  EXPECT_EQ(errno, 4242);
  EXPECT_LT(komalloc_footprint(), before);
  free(guard);
}

// The memory area of /proc/self/maps that holds address a: [start, end).
bool area_holding(const void* a, uintptr_t* start, uintptr_t* end) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  bool found = false;
  unsigned long s, e;
  char line[512];
  while (!found && fgets(line, sizeof line, maps) != nullptr)
    if (sscanf(line, "%lx-%lx", &s, &e) == 2 && s <= reinterpret_cast<uintptr_t>(a) && reinterpret_cast<uintptr_t>(a) < e) {
      *start = s;
      *end = e;
      found = true;
    }
  fclose(maps);
  return found;
}

// The one system call of free that fails in practice: unmapping a block
// from the middle of a memory area splits the area in two, which the
// kernel refuses with ENOMEM once the process has as many areas as it may.
// Two blocks mapped alone one after the other share one area; a page
// mapped below the second extends the area past it on both sides; then the
// process's areas are used up.
TEST(Contract, FreeKeepsErrnoWhenUnmappingFails) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  free(malloc(1));
  void* above = malloc(MiB);
  char* block = static_cast<char*>(malloc(MiB));
  ASSERT_NE(block, nullptr);
  char* base = block - 16;  // a block mapped alone starts 16 bytes into its mapping
  mmap(base - page, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  uintptr_t start, end;
  ASSERT_TRUE(area_holding(block, &start, &end));
  if (!(start < reinterpret_cast<uintptr_t>(base) && end > reinterpret_cast<uintptr_t>(block) + MiB))
    GTEST_SKIP() << "the block's mapping shares no area with neighbours on both sides";

  // Single pages of alternating protection never merge into one area. A
  // machine that allows very many areas would take too long to fill.
  FILE* limit = fopen("/proc/sys/vm/max_map_count", "r");
  unsigned long most_areas = 0;
  if (limit == nullptr || fscanf(limit, "%lu", &most_areas) != 1) GTEST_SKIP() << "no limit on memory areas known";
  fclose(limit);
  if (most_areas > (1ul << 20)) GTEST_SKIP() << "the process may have " << most_areas << " memory areas";
  for (int i = 0; mmap(nullptr, page, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;)
    ++i;
  size_t before = komalloc_footprint();
  errno = 4242;
  free(block);
  ASSERT_EQ(komalloc_footprint(), before) << "the block was unmapped after all";
  EXPECT_EQ(errno, 4242);
  free(above);
}

}  // namespace
