// mallopt mapped onto the heap's parameters, mallinfo2 and mallinfo filled
// from the heap's own figures, and malloc_stats' report.
#include "child_process.h"
#include "komalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <unistd.h>

// mallinfo is the old form that the C library's header marks deprecated;
// programs still call it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace ko::dropin_test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

// A block of n bytes from the heap has a usable size of n + 8 (the
// successor's first word); one mapped alone has its mapping's page-rounded
// length less the mapping overhead.
bool from_heap(void* p, size_t n) { return malloc_usable_size(p) == n + 8; }

TEST(Mallopt, MmapThresholdDecidesWhatIsMappedAlone) {
  free(malloc(1));
  void* p = malloc(600 * KiB);
  EXPECT_FALSE(from_heap(p, 600 * KiB));
  free(p);
  EXPECT_EQ(mallopt(M_MMAP_THRESHOLD, 1 << 20), 1);
  p = malloc(600 * KiB);
  EXPECT_TRUE(from_heap(p, 600 * KiB));
  free(p);
}

// The heap's top is trimmed once it passes the threshold. The new threshold
// holds from the top's next renewal: the growth below.
TEST(Mallopt, TrimThresholdDecidesWhenTheTopIsGivenBack) {
  EXPECT_EQ(mallopt(M_TRIM_THRESHOLD, 64 * KiB), 1);
  void* blocks[64];
  for (void*& b : blocks) b = malloc(16 * KiB);
  size_t full = komalloc_footprint();
  for (void* b : blocks) free(b);
  EXPECT_LT(komalloc_footprint() + 512 * KiB, full);
}

// M_TOP_PAD becomes the unit of growth, rounded up to a power of two of at
// least a page: each growth of the heap is a whole number of units.
TEST(Mallopt, TopPadSetsTheUnitOfGrowth) {
  EXPECT_EQ(mallopt(M_MMAP_THRESHOLD, 64 << 20), 1);
  EXPECT_EQ(mallopt(M_TOP_PAD, 700 * 1024), 1);  // a unit of 1 MiB
  size_t before = komalloc_footprint();
  void* p = malloc(3 * MiB);
  size_t growth = komalloc_footprint() - before;
  EXPECT_GE(growth, MiB);
  EXPECT_EQ(growth % MiB, 0u);
  free(p);
  EXPECT_EQ(mallopt(M_TOP_PAD, 0), 1);
  EXPECT_EQ(mallopt(M_TOP_PAD, -1), 0);
}

TEST(Mallopt, ParametersWithoutACounterpartAreRefused) {
  for (int parameter : {M_MXFAST, M_MMAP_MAX, M_CHECK_ACTION, M_PERTURB, M_ARENA_TEST, 12345}) {
    SCOPED_TRACE(parameter);
    EXPECT_EQ(mallopt(parameter, 1), 0);
  }
}

TEST(Mallinfo, FiguresFollowTheHeap) {
  mallopt(M_TRIM_THRESHOLD, -1);  // nothing is given back meanwhile
  struct mallinfo2 start = mallinfo2();
  EXPECT_EQ(start.uordblks + start.fordblks, start.arena);
  EXPECT_EQ(start.hblkhd + start.arena, komalloc_footprint());
  EXPECT_LE(start.keepcost, start.fordblks);
  EXPECT_GE(start.ordblks, 1u);  // the top at least
  EXPECT_GE(start.usmblks, komalloc_footprint());

  void* blocks[10];
  for (void*& b : blocks) b = malloc(100 * KiB);
  void* mapped = malloc(MiB);
  struct mallinfo2 busy = mallinfo2();
  EXPECT_GE(busy.uordblks, start.uordblks + 1000 * KiB);
  EXPECT_GE(busy.hblkhd, start.hblkhd + MiB);
  EXPECT_EQ(busy.uordblks + busy.fordblks, busy.arena);

  // Freed blocks count as free bytes, whether they join a neighbour or not.
  size_t freed = 0;
  for (int i = 1; i < 9; i += 2) {
    freed += malloc_usable_size(blocks[i]) + 8;  // the chunk's size
    free(blocks[i]);
  }
  free(mapped);
  struct mallinfo2 holes = mallinfo2();
  EXPECT_EQ(holes.fordblks, busy.fordblks + freed);
  EXPECT_EQ(holes.uordblks, busy.uordblks - freed);
  EXPECT_GT(holes.ordblks, busy.ordblks);
  EXPECT_EQ(holes.hblkhd, start.hblkhd);

  // The old form holds the same figures.
  struct mallinfo old = mallinfo();
  EXPECT_EQ(static_cast<size_t>(old.arena), holes.arena);
  EXPECT_EQ(static_cast<size_t>(old.uordblks), holes.uordblks);
  EXPECT_EQ(static_cast<size_t>(old.fordblks), holes.fordblks);
  EXPECT_EQ(static_cast<size_t>(old.ordblks), holes.ordblks);
  EXPECT_EQ(static_cast<size_t>(old.keepcost), holes.keepcost);
  for (int i = 0; i < 10; i += 2) free(blocks[i]);
  free(blocks[9]);
}

// A figure beyond an int's range reads as INT_MAX in the old form.
TEST(Mallinfo, TheOldFormClampsLargeFigures) {
  void* p = malloc(size_t(3) << 30);  // mapped alone, never touched
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mallinfo().hblkhd, INT_MAX);
  EXPECT_GE(mallinfo2().hblkhd, size_t(3) << 30);
  free(p);
}

// malloc_stats names the process and reports the heap; a block freed
// moves from in use to cached, byte for byte, while it waits in the
// thread's cache.
TEST(MallocStats, ReportsTheHeapOnStandardError) {
  void* p = malloc(MiB);
  malloc_trim(0);  // the thread's cache empty, so that the blocks below fit in it
  void* blocks[50];
  size_t chunk_bytes = 0;  // each a header word more than it may use
  for (void*& b : blocks) {
    b = malloc(100);
    chunk_bytes += malloc_usable_size(b) + 8;
  }
  testing::internal::CaptureStderr();
  malloc_stats();
  size_t footprint = komalloc_footprint(), max_footprint = komalloc_max_footprint();
  for (void* b : blocks) free(b);
  malloc_stats();
  std::string text = testing::internal::GetCapturedStderr();
  std::vector<statistics_report> reports = reports_in(text);
  ASSERT_EQ(reports.size(), 2u) << text;
  EXPECT_EQ(reports[0].first_line, std::string("komalloc ") + KOMALLOC_VERSION + " statistics, pid " +
                                       std::to_string(getpid()) + " (" + program_invocation_short_name + ")");
  std::map<std::string, size_t>& f = reports[0].figures;
  EXPECT_EQ(f["system bytes"], footprint);
  EXPECT_EQ(f["max system bytes"], max_footprint);
  EXPECT_GE(f["in use bytes"], MiB + chunk_bytes);  // the block mapped alone is in use
  EXPECT_LE(f["in use bytes"] + f["cached bytes"] + f["free bytes"], footprint);
  std::map<std::string, size_t>& g = reports[1].figures;
  EXPECT_EQ(g["in use bytes"], f["in use bytes"] - chunk_bytes) << text;
  EXPECT_EQ(g["cached bytes"], f["cached bytes"] + chunk_bytes) << text;
  EXPECT_EQ(g["free bytes"], f["free bytes"]);
  free(p);
}

// malloc_info writes the C library's XML shape with the heap's figures; it
// refuses options it does not know.
TEST(MallocInfo, WritesTheHeapsFiguresInTheCLibrarysShape) {
  void* mapped = malloc(4 * MiB);
  void* blocks[100];
  for (void*& b : blocks) b = malloc(100);
  char buffer[4096] = {};
  FILE* out = fmemopen(buffer, sizeof buffer - 1, "w");
  ASSERT_NE(out, nullptr);
  struct mallinfo2 m = mallinfo2();
  size_t footprint = komalloc_footprint();
  ASSERT_EQ(malloc_info(0, out), 0);
  fclose(out);
  std::string xml = buffer;
  EXPECT_EQ(xml.rfind("<malloc version=\"1\">\n<heap nr=\"0\">\n", 0), 0u) << xml;
  EXPECT_NE(xml.find("</heap>"), std::string::npos);
  EXPECT_EQ(xml.substr(xml.size() - 10), "</malloc>\n");
  auto has = [&](const std::string& element) { return xml.find(element) != std::string::npos; };
  EXPECT_TRUE(has("<system type=\"current\" size=\"" + std::to_string(footprint) + "\"/>\n</malloc>") ||
              has("<aspace type=\"total\" size=\"" + std::to_string(footprint) + "\"/>"))
      << xml;
  EXPECT_TRUE(has("<total type=\"rest\" count=\"" + std::to_string(m.ordblks) + "\" size=\"" +
                  std::to_string(m.fordblks) + "\"/>"))
      << xml;
  EXPECT_TRUE(has("<total type=\"mmap\" count=\"0\" size=\"" + std::to_string(m.hblkhd) + "\"/>")) << xml;
  EXPECT_GE(m.hblkhd, 4 * MiB);
  errno = 0;
  EXPECT_EQ(malloc_info(1, stdout), -1);
  EXPECT_EQ(errno, EINVAL);
  for (void* b : blocks) free(b);
  free(mapped);
}

// The walk behind every query ends the process at a header that cannot be
// a chunk's (here a size of 0, which would never advance), rather than
// looping under the heap's lock or reporting what it could not read.
TEST(Mallinfo, CorruptHeaderEndsTheQuery) {
  void (*const queries[])() = {[] { mallinfo2(); }, [] { mallinfo(); }, [] { malloc_stats(); }};
  for (void (*query)() : queries) {
    EXPECT_EXIT(
        {
          void* volatile block = malloc(1000);  // the compiler must not reason about its bounds
          static_cast<size_t*>(block)[-1] = 3;   // the chunk's size word: in use, size 0
          query();
        },
        testing::KilledBySignal(SIGABRT), "");
  }
}

}  // namespace
