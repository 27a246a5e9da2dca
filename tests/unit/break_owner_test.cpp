// Who may move the program break. The test build is built as the process's
// malloc would be, so its heaps use the break by default; the setting
// (KOMALLOC_USE_BREAK at start-up, KO_M_USE_BREAK at run time) turns that
// off, and then no heap may call sbrk at all, on any road, while the heaps
// stay sound and keep serving from mappings.
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/heap_door.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace ko {
namespace {

using test::calls_of;
using test::fill_pattern;
using test::heap_door;
using test::mapped_length;
using test::pattern_mismatch;
using test::platform_reset;

constexpr size_t KiB = 1024;

static_assert(sizeof(heap_params) == 48, "the setting lives in the parameters' padding");

struct environment_case {
  const char* value;  // null: unset
  uint32_t use_break;
};

class EnvironmentSetting : public testing::TestWithParam<environment_case> {};

// Exactly "0" or "1" decides; any other value leaves the build's default
// (here: use the break) and is reported in one line on standard error.
TEST_P(EnvironmentSetting, ReadOnceAtStartUp) {
  const environment_case& c = GetParam();
  if (c.value != nullptr)
    setenv("KOMALLOC_USE_BREAK", c.value, 1);
  else
    unsetenv("KOMALLOC_USE_BREAK");
  testing::internal::CaptureStderr();
  kofree(komalloc(10));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mparams.use_break, c.use_break);
  bool malformed = c.value != nullptr && std::string(c.value) != "0" && std::string(c.value) != "1";
  EXPECT_EQ(said, malformed ? "komalloc: KOMALLOC_USE_BREAK=" + std::string(c.value) +
                                  " is not 0 or 1; the default stays\n"
                            : "");
  // Read at start-up only.
  setenv("KOMALLOC_USE_BREAK", c.use_break ? "0" : "1", 1);
  kofree(komalloc(10));
  EXPECT_EQ(mparams.use_break, c.use_break);
}
INSTANTIATE_TEST_SUITE_P(Values, EnvironmentSetting,
                         testing::Values(environment_case{"0", 0}, environment_case{"1", 1},
                                         environment_case{nullptr, 1}, environment_case{"", 1},
                                         environment_case{"2", 1}, environment_case{"00", 1},
                                         environment_case{"0 ", 1}, environment_case{" 0", 1},
                                         environment_case{"no", 1}, environment_case{"-1", 1}),
                         [](const testing::TestParamInfo<environment_case>& i) {
                           return "Case" + std::to_string(i.index);
                         });

TEST(TuningCall, AcceptsOnlyZeroAndOne) {
  struct {
    int (*mallopt)(int, int);
    int value, result;
    uint32_t use_break;
  } const table[] = {
      {komallopt, 0, 1, 0},       {komallopt, 1, 1, 1},       {komallopt, 2, 0, 1},
      {komallopt, -1, 0, 1},      {mspace_mallopt, 0, 1, 0},  {mspace_mallopt, 4096, 0, 0},
      {mspace_mallopt, 1, 1, 1},
  };
  ensure_params();
  for (const auto& c : table) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    heap_params before = mparams;
    EXPECT_EQ(c.mallopt(KO_M_USE_BREAK, c.value), c.result);
    EXPECT_EQ(mparams.use_break, c.use_break);
    heap_params after = mparams;
    after.use_break = before.use_break;
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "another parameter changed";
  }
}

struct block {
  void* p;
  size_t n;
  uint64_t seed;
};

size_t random_size(std::mt19937_64& rng) {
  unsigned r = static_cast<unsigned>(rng() % 100);
  if (r < 60) return rng() % 300;
  if (r < 95) return 300 + rng() % (60 * KiB);
  return 256 * KiB + rng() % (700 * KiB);  // mappings of their own
}

// Every family of operations on one heap, with the checker after each step.
// While mmap is failing (flaky_map) a request may be refused, and then with
// ENOMEM; at no point may anything call sbrk.
void run_without_break(const heap_door& heap, uint64_t seed, size_t steps, bool flaky_map) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<block> live;
  uint64_t tag = seed << 32;
  auto mapped_total = [&] {
    size_t m = 0;
    for (const block& b : live) m += mapped_length(b.p);
    return m;
  };
  auto keep = [&](void* p, size_t n, uint64_t map_failures) {
    if (p == nullptr) {
      // Refused only because the system refused a mapping meanwhile.
      EXPECT_GT(test_hooks[os_call::mmap].count, map_failures) << "refused " << n << " bytes";
      EXPECT_TRUE(flaky_map) << "refused " << n << " bytes with mappings working";
      return;
    }
    live.push_back({p, n, ++tag});
    fill_pattern(p, n, tag);
  };
  auto take = [&](size_t i) {
    block b = live[i];
    live[i] = live.back();
    live.pop_back();
    EXPECT_EQ(pattern_mismatch(b.p, b.n, b.seed), b.n) << "block of " << b.n << " bytes damaged";
    return b;
  };
  for (size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    if (flaky_map && test_hooks[os_call::mmap].fail_countdown == 0 && rng() % 20 == 0)
      test_hooks[os_call::mmap].fail_countdown = 1 + rng() % 3;
    uint64_t maps = test_hooks[os_call::mmap].count;
    unsigned op = static_cast<unsigned>(rng() % 100);
    if (live.size() > 120) op = 99;
    if (live.empty()) op = 0;
    if (op < 40) {
      size_t n = random_size(rng);
      keep(heap.alloc(n), n, maps);
    } else if (op < 47) {
      size_t n = rng() % 2000;
      keep(heap.zeroed(1, n), n, maps);
    } else if (op < 54) {
      size_t n = random_size(rng);
      keep(heap.aligned(size_t(64) << (rng() % 8), n), n, maps);
    } else if (op < 66) {
      block b = take(rng() % live.size());
      size_t n = random_size(rng);
      void* p = heap.resize(b.p, n);
      if (p == nullptr) {
        live.push_back(b);  // still the caller's, unchanged
        EXPECT_EQ(errno, ENOMEM);
        keep(nullptr, n, maps);
        fill_pattern(b.p, b.n, b.seed);
      } else {
        keep(p, n, maps);
      }
    } else if (op < 72) {
      size_t sizes[5];
      void* group[5];
      for (size_t& s : sizes) s = rng() % 4000;
      if (heap.group(5, sizes, group) == nullptr) {
        keep(nullptr, 5, maps);
      } else {
        for (int i = 0; i < 5; ++i) keep(group[i], sizes[i], maps);
      }
    } else if (op < 76) {
      void* several[4];
      size_t k = std::min<size_t>(4, live.size());
      for (size_t i = 0; i < k; ++i) several[i] = take(live.size() - 1).p;
      EXPECT_EQ(heap.bulk_free(several, k), 0u);
    } else if (op < 78) {
      heap.trim(rng() % 2 ? 0 : 64 * KiB);
    } else {
      heap.free(take(rng() % live.size()).p);
    }
    ASSERT_HEAP_OK(heap.heap(), mapped_total());
    ASSERT_EQ(calls_of(os_call::sbrk), 0u);
  }
  for (const block& b : live) heap.free(b.p);
  live.clear();
  heap.trim(0);
  EXPECT_HEAP_OK(heap.heap(), 0);
  for (segment_record* s = &heap.heap()->first_segment; s != nullptr; s = s->next)
    EXPECT_NE(s->flags & (use_map | external_segment), 0u) << "a segment of break memory";
}

enum class switched_off { by_environment, by_tuning_call };

class WithoutTheBreak : public testing::TestWithParam<switched_off> {
 protected:
  void SetUp() override {
    if (GetParam() == switched_off::by_environment)
      setenv("KOMALLOC_USE_BREAK", "0", 1);
    else
      ASSERT_EQ(komallopt(KO_M_USE_BREAK, 0), 1);
    reset_platform_hooks();
  }
  void TearDown() override { reset_platform_hooks(); }
};

// The global heap, then a separate heap, on every road.
void run_on_both_families(uint64_t seed, bool flaky_map, int locked) {
  run_without_break(heap_door{}, seed, 3000, flaky_map);
  EXPECT_EQ(_gm_.first_segment.flags & use_map, use_map);
  test_hooks[os_call::mmap].fail_countdown = 0;
  mspace m = create_mspace(0, locked);
  ASSERT_NE(m, nullptr);
  run_without_break(heap_door{m}, seed + 1, 2000, flaky_map);
  destroy_mspace(m);
  EXPECT_EQ(calls_of(os_call::sbrk), 0u);
}

TEST_P(WithoutTheBreak, NoHeapCallsSbrkOnAnyRoad) { run_on_both_families(1, false, 1); }

// With mapping failing now and then, the road that would otherwise fall
// back to the break refuses the request instead.
TEST_P(WithoutTheBreak, FailedMappingsRefuseRatherThanUseTheBreak) { run_on_both_families(3, true, 0); }

TEST_P(WithoutTheBreak, FirstRequestWithNoMappingIsRefusedWithEnomem) {
  test_hooks[os_call::mmap].fail_all = true;
  errno = 0;
  EXPECT_EQ(komalloc(100), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(_gm_.top, nullptr);
  EXPECT_EQ(komalloc_footprint(), 0u);
  test_hooks[os_call::mmap].fail_all = false;
  void* p = komalloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(_gm_.first_segment.flags, use_map);
  kofree(p);
  EXPECT_HEAP_OK(&_gm_, 0);
  EXPECT_EQ(calls_of(os_call::sbrk), 0u);
}
INSTANTIATE_TEST_SUITE_P(Setting, WithoutTheBreak,
                         testing::Values(switched_off::by_environment, switched_off::by_tuning_call),
                         [](const testing::TestParamInfo<switched_off>& i) {
                           return i.param == switched_off::by_environment ? "ByEnvironment" : "ByTuningCall";
                         });

// The break was used, then handed over: the break segment stays where it is
// and is never lowered while the setting is off, however much of its top is
// free; new memory comes from mappings, and the heap stays sound.
TEST(SwitchedOffAfterUse, TheBreakSegmentStaysAndIsNotLowered) {
  platform_reset hooks;
  ASSERT_EQ(komallopt(KO_M_MMAP_THRESHOLD, -1), 1);
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(komalloc(20 * KiB));
  ASSERT_EQ(_gm_.first_segment.flags, break_memory);
  ASSERT_EQ(static_cast<char*>(sbrk(0)), _gm_.first_segment.base + _gm_.first_segment.size);
  const segment_record break_segment = _gm_.first_segment;

  ASSERT_EQ(komallopt(KO_M_USE_BREAK, 0), 1);
  uint64_t sbrks = calls_of(os_call::sbrk);
  for (size_t i = 0; i < blocks.size(); ++i) kofree(blocks[i]);  // the top passes the trim trigger
  blocks.clear();
  EXPECT_EQ(komalloc_trim(0), 0);
  EXPECT_EQ(calls_of(os_call::sbrk), sbrks);
  EXPECT_EQ(_gm_.first_segment.size, break_segment.size);
  EXPECT_EQ(static_cast<char*>(sbrk(0)), break_segment.base + break_segment.size);
  EXPECT_HEAP_OK(&_gm_, 0);

  // More than the top holds: a mapped segment, the break segment closed.
  void* big = komalloc(_gm_.top_size + 100 * KiB);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(_gm_.first_segment.flags, use_map);
  EXPECT_EQ(calls_of(os_call::sbrk), sbrks);
  EXPECT_HEAP_OK(&_gm_, 0);
  kofree(big);
  komalloc_trim(0);
  EXPECT_EQ(calls_of(os_call::sbrk), sbrks);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Handed back, the break serves the heap again: growth next to the top's
// segment resumes, since switching off never gave contiguous growth up.
TEST(SwitchedOffAfterUse, SwitchedBackOnTheBreakGrowsAgain) {
  platform_reset hooks;
  ASSERT_EQ(komallopt(KO_M_USE_BREAK, 0), 1);
  void* a = komalloc(1000);
  ASSERT_EQ(_gm_.first_segment.flags, use_map);
  ASSERT_EQ(komallopt(KO_M_USE_BREAK, 1), 1);
  EXPECT_EQ(_gm_.flags & non_contiguous, 0u);
  char* brk_before = static_cast<char*>(sbrk(0));
  void* b = komalloc(_gm_.top_size + 10 * KiB);
  ASSERT_NE(b, nullptr);
  EXPECT_GT(calls_of(os_call::sbrk), 0u);
  EXPECT_GT(static_cast<char*>(sbrk(0)), brk_before);
  EXPECT_EQ(_gm_.first_segment.flags, break_memory);
  kofree(a);
  kofree(b);
  EXPECT_HEAP_OK(&_gm_, 0);
}

}  // namespace
}  // namespace ko
