// Tuning parameters, footprint figures and limits, and usable sizes.
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace ko {
namespace {

using test::fill_pattern;
using test::pattern_intact;

constexpr size_t all_ones = ~size_t(0);

struct mallopt_case {
  int number, value, result;
  size_t heap_params::*field;  // the field the call may change
  size_t expected;             // its value afterwards
};

// Applied in order; a refused call leaves every parameter as it was.
std::vector<mallopt_case> mallopt_table(size_t page) {
  return {
      {KO_M_GRANULARITY, static_cast<int>(page), 1, &heap_params::granularity, page},
      {KO_M_GRANULARITY, static_cast<int>(page / 2), 0, &heap_params::granularity, page},
      {KO_M_GRANULARITY, static_cast<int>(page * 3), 0, &heap_params::granularity, page},
      {KO_M_GRANULARITY, 0, 0, &heap_params::granularity, page},
      {KO_M_GRANULARITY, -static_cast<int>(page), 0, &heap_params::granularity, page},
      {KO_M_GRANULARITY, static_cast<int>(page * 16), 1, &heap_params::granularity, page * 16},
      {KO_M_GRANULARITY, 1 << 30, 1, &heap_params::granularity, size_t(1) << 30},
      {KO_M_GRANULARITY, static_cast<int>(page), 1, &heap_params::granularity, page},
      {KO_M_TRIM_THRESHOLD, -1, 1, &heap_params::trim_threshold, all_ones},
      {KO_M_TRIM_THRESHOLD, 0, 1, &heap_params::trim_threshold, 0},
      {KO_M_TRIM_THRESHOLD, 12345, 1, &heap_params::trim_threshold, 12345},
      {KO_M_MMAP_THRESHOLD, 0, 1, &heap_params::map_threshold, 0},
      {KO_M_MMAP_THRESHOLD, -5, 1, &heap_params::map_threshold, all_ones - 4},
      {KO_M_MMAP_THRESHOLD, 1 << 20, 1, &heap_params::map_threshold, size_t(1) << 20},
      {1, 5, 0, nullptr, 0},
      {0, 0, 0, nullptr, 0},
      {-4, 4096, 0, nullptr, 0},
  };
}

void run_mallopt_table(int (*mallopt)(int, int)) {
  ensure_params();
  for (const auto& c : mallopt_table(mparams.page_size)) {
    SCOPED_TRACE(testing::Message() << "number " << c.number << ", value " << c.value);
    heap_params before = mparams;
    EXPECT_EQ(mallopt(c.number, c.value), c.result);
    heap_params after = mparams;
    if (c.field != nullptr) {
      EXPECT_EQ(after.*c.field, c.expected);
      after.*c.field = before.*c.field;
    }
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "another parameter changed";
  }
}

TEST(Mallopt, TableForTheGlobalForm) { run_mallopt_table(komallopt); }
TEST(Mallopt, TableForTheMspaceForm) { run_mallopt_table(mspace_mallopt); }

TEST(Mallopt, FirstCallSetsUpTheParameters) {
  ASSERT_EQ(mparams.magic, 0u);
  EXPECT_EQ(komallopt(KO_M_TRIM_THRESHOLD, 7), 1);
  EXPECT_NE(mparams.magic, 0u);
  EXPECT_EQ(mparams.page_size, static_cast<size_t>(getpagesize()));
  EXPECT_EQ(mparams.trim_threshold, 7u);
}

// A changed parameter acts on every heap from its next use, the global heap
// included, whichever form changed it; what is already set up is not redone.
TEST(Mallopt, ParametersActOnEveryHeapFromTheirNextUse) {
  void* msp = create_mspace(0, 0);
  heap_state* h = heap_of(msp);
  const size_t old_trigger = h->trim_trigger;
  void* first = komalloc(100);  // the global heap's first memory
  ASSERT_EQ(mspace_mallopt(KO_M_MMAP_THRESHOLD, 0), 1);
  ASSERT_EQ(mspace_mallopt(KO_M_TRIM_THRESHOLD, 1 << 22), 1);
  EXPECT_EQ(h->trim_trigger, old_trigger);
  EXPECT_TRUE(is_mapped(chunk_of(komalloc(5000))));
  EXPECT_TRUE(is_mapped(chunk_of(mspace_malloc(msp, 5000))));
  EXPECT_EQ(heap_of(create_mspace(0, 0))->trim_trigger, size_t(1) << 22);

  // Never map: even a large request comes from the segments.
  ASSERT_EQ(komallopt(KO_M_MMAP_THRESHOLD, -1), 1);
  EXPECT_FALSE(is_mapped(chunk_of(komalloc(size_t(4) << 20))));
  EXPECT_FALSE(is_mapped(chunk_of(mspace_malloc(msp, size_t(4) << 20))));
  kofree(first);
}

// The granularity is the unit of mspace sizes, of segment growth and of
// footprint limits.
TEST(Mallopt, GranularityIsTheUnitOfGrowthAndLimits) {
  ensure_params();
  const size_t g = 16 * mparams.page_size;
  ASSERT_EQ(komallopt(KO_M_GRANULARITY, static_cast<int>(g)), 1);
  for (size_t cap : {size_t(0), size_t(1), g - 1024, g - 1023}) {
    void* msp = create_mspace(cap, 0);
    EXPECT_EQ(test_hooks.last_map_length, cap <= g - 1024 ? g : 2 * g) << cap;
    destroy_mspace(msp);
  }
  void* msp = create_mspace(0, 0);
  heap_state* h = heap_of(msp);
  ASSERT_NE(mspace_malloc(msp, g), nullptr);
  EXPECT_EQ(h->footprint % g, 0u);
  EXPECT_GT(h->footprint, g);
  EXPECT_EQ(komalloc_set_footprint_limit(1), g);
  EXPECT_EQ(mspace_set_footprint_limit(msp, g + 1), 2 * g);
}

TEST(Footprint, GlobalHeapFiguresFollowTheEngine) {
  EXPECT_EQ(komalloc_footprint(), 0u);
  EXPECT_EQ(komalloc_max_footprint(), 0u);
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(komalloc(30000));
  void* big = komalloc(size_t(1) << 20);
  ASSERT_TRUE(is_mapped(chunk_of(big)));
  EXPECT_EQ(komalloc_footprint(), _gm_.footprint);
  EXPECT_EQ(komalloc_max_footprint(), _gm_.max_footprint);
  const size_t peak = komalloc_footprint();
  const size_t big_length = test::mapped_length(big);
  kofree(big);
  EXPECT_EQ(komalloc_footprint(), peak - big_length);
  for (void* p : blocks) kofree(p);
  komalloc_trim(0);
  EXPECT_LT(komalloc_footprint(), peak);
  EXPECT_EQ(komalloc_footprint(), _gm_.footprint);
  EXPECT_EQ(komalloc_max_footprint(), peak);
}

TEST(Footprint, MspaceFiguresFollowTheEngine) {
  void* msp = create_mspace(0, 1);
  const size_t g = mparams.granularity;
  EXPECT_EQ(mspace_footprint(msp), g);
  EXPECT_EQ(mspace_max_footprint(msp), g);
  void* big = mspace_malloc(msp, size_t(1) << 20);
  const size_t len = test::mapped_length(big);
  ASSERT_NE(len, 0u);
  EXPECT_EQ(mspace_footprint(msp), g + len);
  mspace_free(msp, big);
  EXPECT_EQ(mspace_footprint(msp), g);
  EXPECT_EQ(mspace_max_footprint(msp), g + len);
  destroy_mspace(msp);
}

// Limits: rounded up to the granularity; 0, all ones and a rounding that
// wraps all mean no limit, which the query reports as all ones.
TEST(FootprintLimit, StoredValues) {
  ensure_params();
  const size_t g = mparams.granularity;
  struct {
    size_t asked, stored;
  } cases[] = {
      {1, g},           {g - 1, g},       {g, g},           {g + 1, 2 * g},  {0, 0},
      {all_ones, 0},    {all_ones - 1, 0}, {0 - g, 0 - g},  {0 - g + 1, 0},  {size_t(1) << 40, size_t(1) << 40},
  };
  void* msp = create_mspace(0, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.asked);
    const size_t reported = c.stored == 0 ? all_ones : c.stored;
    EXPECT_EQ(komalloc_set_footprint_limit(c.asked), c.stored);
    EXPECT_EQ(_gm_.footprint_limit, c.stored);
    EXPECT_EQ(komalloc_footprint_limit(), reported);
    EXPECT_EQ(mspace_set_footprint_limit(msp, c.asked), c.stored);
    EXPECT_EQ(heap_of(msp)->footprint_limit, c.stored);
    EXPECT_EQ(mspace_footprint_limit(msp), reported);
  }
  destroy_mspace(msp);
}

TEST(FootprintLimit, SetAsTheFirstCallOfTheProcess) {
  ASSERT_EQ(mparams.magic, 0u);
  EXPECT_EQ(komalloc_set_footprint_limit(1), static_cast<size_t>(getpagesize()));
  EXPECT_EQ(komalloc_footprint_limit(), static_cast<size_t>(getpagesize()));
}

// A limit stops growth of the global heap: requests that need more memory
// fail with errno as it was, nothing is given back, nothing already
// allocated is harmed, and raising the limit lets the heap grow again.
TEST(FootprintLimit, StopsGlobalGrowthAndHarmsNothing) {
  std::vector<void*> blocks;
  for (uint64_t i = 0; i < 50; ++i) {
    blocks.push_back(komalloc(100 + 50 * i));
    fill_pattern(blocks.back(), 100 + 50 * i, i);
  }
  const size_t footprint = komalloc_footprint();
  komalloc_set_footprint_limit(footprint / 2);  // below: gives nothing back
  EXPECT_EQ(komalloc_footprint(), footprint);
  const size_t top = _gm_.top_size;
  errno = 4321;
  EXPECT_EQ(komalloc(top), nullptr);
  EXPECT_EQ(komalloc(size_t(1) << 20), nullptr);  // not by a mapping of its own either
  EXPECT_EQ(errno, 4321);
  EXPECT_EQ(komalloc_footprint(), footprint);
  EXPECT_EQ(_gm_.top_size, top);
  EXPECT_NE(komalloc(top / 2), nullptr);  // what the heap holds still serves
  for (uint64_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(pattern_intact(blocks[i], 100 + 50 * i, i)) << i;
  EXPECT_HEAP_OK(&_gm_, 0);

  komalloc_set_footprint_limit(footprint + (size_t(4) << 20));
  void* big = komalloc(size_t(1) << 20);
  EXPECT_NE(big, nullptr);
  EXPECT_NE(komalloc(top), nullptr);
  EXPECT_LE(komalloc_footprint(), komalloc_footprint_limit());
  EXPECT_HEAP_OK(&_gm_, test::mapped_length(big));
}

// Usable size: chunk size less 8, less 16 for a mapped chunk, 0 for null or
// a chunk that reads free; both forms answer for a block of any heap. The
// caller may write every usable byte without harming the heap.
TEST(UsableSize, ValuesAndEveryByteIsUsable) {
  EXPECT_EQ(komalloc_usable_size(nullptr), 0u);
  EXPECT_EQ(mspace_usable_size(nullptr), 0u);
  struct {
    size_t request, usable;
  } exact[] = {{0, 24}, {1, 24}, {24, 24}, {25, 40}, {100, 104}, {232, 232}, {233, 248}};
  for (auto& c : exact) EXPECT_EQ(komalloc_usable_size(komalloc(c.request)), c.usable) << c.request;

  void* msp = create_mspace(0, 1);
  std::vector<std::pair<void*, size_t>> blocks;
  for (size_t n = 0; n < 600; n += 7) {
    blocks.emplace_back(komalloc(n), n);
    blocks.emplace_back(mspace_malloc(msp, n), n);
  }
  blocks.emplace_back(komalloc(size_t(1) << 19), size_t(1) << 19);
  blocks.emplace_back(mspace_malloc(msp, size_t(1) << 19), size_t(1) << 19);
  size_t global_mapped = 0, mspace_mapped = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto [p, n] = blocks[i];
    const chunk* c = chunk_of(p);
    const size_t usable = komalloc_usable_size(p);
    EXPECT_EQ(mspace_usable_size(p), usable);
    EXPECT_GE(usable, n);
    EXPECT_EQ(usable, size_of(c) - (is_mapped(c) ? 16 : 8)) << n;
    fill_pattern(p, usable, i);
    (i % 2 == 0 ? global_mapped : mspace_mapped) += test::mapped_length(p);
  }
  EXPECT_TRUE(is_mapped(chunk_of(blocks.back().first)));
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_TRUE(pattern_intact(blocks[i].first, komalloc_usable_size(blocks[i].first), i)) << i;
  EXPECT_HEAP_OK(&_gm_, global_mapped);
  EXPECT_HEAP_OK(heap_of(msp), mspace_mapped);

  // A freed block between blocks in use reads free.
  void* a = komalloc(64);
  void* b = komalloc(64);
  void* c = komalloc(64);
  kofree(b);
  EXPECT_EQ(komalloc_usable_size(b), 0u);
  EXPECT_EQ(mspace_usable_size(b), 0u);
  EXPECT_EQ(komalloc_usable_size(a), 72u);
  EXPECT_EQ(komalloc_usable_size(c), 72u);
}

}  // namespace
}  // namespace ko
