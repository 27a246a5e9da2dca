// The replacement's thresholds and growth unit: once a mapped block is
// freed, every request up to 32 MiB comes from the heap, and the trim
// threshold follows the large blocks freed, until the program sets a
// threshold itself; the heap grows in units of 128 KiB. Each test runs in a
// process of its own, with the defaults of a fresh start.
#include "komalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>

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

TEST(Thresholds, AFreedMappedBlockBringsEveryRequestUpTo32MiBToTheHeap) {
  EXPECT_FALSE(served_from_heap(MiB)) << "mapped alone at first";
  for (size_t n : {MiB, MiB - 4 * KiB, 3 * MiB, 24 * MiB}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(served_from_heap(n));
  }
}

long minor_faults() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The point of the policy: a large block freed and asked for again is the
// same memory, its pages already there, where a block mapped alone would
// fault in every page afresh.
TEST(Thresholds, AFreedLargeBlockIsReusedWithoutFaultingItsPagesAgain) {
  free(malloc(MiB));  // mapped, and freed
  served_from_heap(16 * MiB);
  long before = minor_faults();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(served_from_heap(16 * MiB));
  // Four times 4,096 pages written; a handful of faults for anything else.
  EXPECT_LT(minor_faults() - before, 64);
}

TEST(Thresholds, TheTrimThresholdFollowsTheLargestBlockFreed) {
  EXPECT_FALSE(served_from_heap(MiB));  // the trim threshold: 4 MiB
  size_t before = komalloc_footprint();
  EXPECT_TRUE(served_from_heap(8 * MiB));
  // Freed next to the top, 8 MiB would pass a trim threshold of 4 MiB and
  // go back to the system at once; its free raised the threshold to 32 MiB.
  EXPECT_GE(komalloc_footprint(), before + 8 * MiB);
  malloc_trim(0);
  EXPECT_LT(komalloc_footprint(), before + MiB);

  // Blocks below 256 KiB raise nothing: 160 of 200 KiB freed together make
  // a top of 31 MiB, under the threshold, then 40 MiB past it, which goes back.
  // (An array: a vector's buffer could land between the blocks and the top.)
  for (size_t count : {160, 200}) {
    SCOPED_TRACE(count);
    void* blocks[200];
    for (size_t i = 0; i < count; ++i) blocks[i] = malloc(200 * KiB);
    size_t held = komalloc_footprint();
    for (size_t i = 0; i < count; ++i) free(blocks[i]);
    if (count == 160)
      EXPECT_EQ(komalloc_footprint(), held);
    else
      EXPECT_LT(komalloc_footprint(), before + MiB);
  }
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
