// The replacement grows its heap in units of 128 KiB; a program that wants
// the heap to grow by the page again (for a small footprint) can say so in
// each of the ways it sets the unit, and each one holds against the default
// set up at start-up, even one made before it.
#include "komalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <malloc.h>

extern "C" int early_tuning_result();  // early_tuning.c

namespace {

constexpr size_t KiB = 1024;
constexpr size_t page = 4 * KiB;
constexpr size_t request = 200 * KiB;  // below the map threshold: from the heap

// How much the heap takes from the system to serve a request larger than
// its top, once a first such request has left the top below one unit.
size_t growth_for_request() {
  malloc_trim(0);  // no cached block keeps a free chunk from the top's end
  void* first = malloc(request);
  size_t before = komalloc_footprint();
  void* second = malloc(request);
  size_t growth = komalloc_footprint() - before;
  free(second);
  free(first);
  return growth;
}

// By the page, the growth is the shortfall rounded up to a page: between
// the request less a page and the request plus a page. By 128 KiB it would
// be 128 or 256 KiB.
bool grows_by_the_page() {
  size_t g = growth_for_request();
  return g % page == 0 && g + page > request && g < request + page;
}

struct override_form {
  const char* name;
  const char* variable;  // set before the process starts, or null
  void (*call)();        // made first thing in the process, or null
};

TEST(GrowthUnit, EachWayOfSettingTheUnitBringsBackGrowthByThePage) {
  const override_form forms[] = {
      {"KOMALLOC_GRANULARITY=4k", "KOMALLOC_GRANULARITY=4k", nullptr},
      {"mallopt(M_TOP_PAD, 0)", nullptr, [] { mallopt(M_TOP_PAD, 0); }},
      {"komallopt(KO_M_GRANULARITY, 4096)", nullptr, [] { komallopt(KO_M_GRANULARITY, 4096); }},
      // Before start-up: the default must not overwrite it.
      {"mallopt(M_TOP_PAD, 0) in a library's constructor", "KO_EARLY_TOP_PAD=0",
       [] {
         if (early_tuning_result() != 1) exit(2);
       }},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process that reads the environment
  for (const override_form& f : forms) {
    SCOPED_TRACE(f.name);
    if (f.variable != nullptr) putenv(const_cast<char*>(f.variable));
    EXPECT_EXIT(
        {
          if (f.call != nullptr) f.call();
          exit(grows_by_the_page() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("KOMALLOC_GRANULARITY");
    unsetenv("KO_EARLY_TOP_PAD");
  }
  // Without any of them, the same measure does not read as the page.
  EXPECT_FALSE(grows_by_the_page());
}

}  // namespace
