// The replacement's thresholds and growth unit: the map threshold rises to
// the mapped blocks the program frees (up to 32 MiB) and takes the trim
// threshold with it, until the program sets a threshold itself; the heap
// grows in units of 128 KiB. Each test runs in a process of its own, with
// the defaults of a fresh start.
#include "komalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

// A block of n bytes (a multiple of 16) comes from the heap when its usable
// size is exactly what its chunk gives; a mapped one has the rest of its
// last page too.
bool from_heap(const void* p, size_t n) { return malloc_usable_size(const_cast<void*>(p)) == n + 8; }

// Allocates n bytes, writes them, and tells whether they came from the heap.
bool served_from_heap(size_t n) {
  void* p = malloc(n);
  std::memset(p, 1, n);
  bool heap = from_heap(p, n);
  free(p);
  return heap;
}

TEST(Thresholds, AFreedMappedBlockBringsRequestsOfItsSizeToTheHeap) {
  EXPECT_FALSE(served_from_heap(MiB)) << "mapped alone at first";
  EXPECT_TRUE(served_from_heap(MiB));
  EXPECT_TRUE(served_from_heap(MiB - 4 * KiB));
  EXPECT_FALSE(served_from_heap(3 * MiB)) << "larger blocks stay mapped";
  EXPECT_TRUE(served_from_heap(3 * MiB));
}

TEST(Thresholds, TheTrimThresholdRisesWithIt) {
  EXPECT_FALSE(served_from_heap(8 * MiB));
  size_t before = komalloc_footprint();
  EXPECT_TRUE(served_from_heap(8 * MiB));
  // Freed next to the top, 8 MiB would pass the default trim threshold of
  // 2 MiB and go back to the system at once.
  EXPECT_GE(komalloc_footprint(), before + 8 * MiB);
  malloc_trim(0);
  EXPECT_LT(komalloc_footprint(), before + MiB);
}

TEST(Thresholds, BlocksAbove32MiBStayMapped) {
  EXPECT_FALSE(served_from_heap(40 * MiB));
  EXPECT_FALSE(served_from_heap(40 * MiB));
}

struct fixing_call {
  const char* name;
  void (*call)();
};

// Once the program sets a threshold, the map threshold no longer moves.
TEST(Thresholds, AThresholdSetByTheProgramStays) {
  const fixing_call calls[] = {
      {"mallopt(M_MMAP_THRESHOLD)", [] { mallopt(M_MMAP_THRESHOLD, 256 * KiB); }},
      {"mallopt(M_TRIM_THRESHOLD)", [] { mallopt(M_TRIM_THRESHOLD, 2 * MiB); }},
      {"mallopt(M_TOP_PAD)", [] { mallopt(M_TOP_PAD, 128 * KiB); }},
      {"mallopt(M_MMAP_MAX)", [] { mallopt(M_MMAP_MAX, 65536); }},
      {"komallopt", [] { komallopt(KO_M_MMAP_THRESHOLD, 512 * KiB); }},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const fixing_call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.call();
          bool first = served_from_heap(MiB);
          bool second = served_from_heap(MiB);
          exit(!first && !second ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
  for (const char* variable : {"KOMALLOC_MMAP_THRESHOLD=256k", "KOMALLOC_TRIM_THRESHOLD=2m"}) {
    SCOPED_TRACE(variable);
    putenv(const_cast<char*>(variable));
    EXPECT_EXIT(
        {
          bool first = served_from_heap(MiB);
          bool second = served_from_heap(MiB);
          exit(!first && !second ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    unsetenv(std::string(variable).substr(0, std::strchr(variable, '=') - variable).c_str());
  }
}

// The heap takes memory from the system in units of 128 KiB.
TEST(Thresholds, TheHeapGrowsInUnitsOf128KiB) {
  free(malloc(16));
  size_t before = komalloc_footprint();
  void* p = malloc(200 * KiB);  // more than the top holds
  size_t growth = komalloc_footprint() - before;
  EXPECT_GE(growth, 128 * KiB);
  EXPECT_EQ(growth % (128 * KiB), 0u);
  free(p);
}

}  // namespace
