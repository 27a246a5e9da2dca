// Randomized allocation and release against the invariant checker.
//
// Each run is driven by a fixed seed; a failure names the seed and the
// operation index, and the run replays exactly from them. Sizes are mostly
// small, some up to 64 KiB, a few past the map threshold up to 4 MiB; blocks
// are freed in random order, each verified against its pattern first; the
// heap is trimmed now and then. Runs cover the global heap, mspaces with and
// without a lock, an mspace on an odd caller's buffer, and the system
// refusing or interfering: the break moved by another party, sbrk always
// failing, mmap failing now and then.
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/heap_door.h"
#include "support/test_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

using target = heap_door;


struct run_config {
  uint64_t seed;
  size_t ops;
  size_t check_every;  // 1: after every operation
  size_t max_live;
  // Called before each operation, to set up the system's behaviour.
  std::function<void(std::mt19937_64&, size_t)> before_op = nullptr;
  // Extra soundness test run with the heap check (a buffer's guard bytes).
  std::function<bool()> extra_check = nullptr;
};

struct live_block {
  void* p;
  size_t n;
  uint64_t tag;
};

size_t random_size(std::mt19937_64& rng) {
  unsigned r = static_cast<unsigned>(rng() % 1000);
  if (r < 850) return rng() % 513;
  if (r < 985) return 513 + rng() % (64 * KiB - 512);
  if (r < 996) return 64 * KiB + rng() % (192 * KiB);
  return 256 * KiB + rng() % (4 * MiB - 256 * KiB);
}

size_t operations_checked = 0;

void run_random(const target& t, const run_config& c) {
  std::mt19937_64 rng(c.seed);
  std::vector<live_block> live;
  size_t mapped = 0;
  auto where = [&](size_t op) { return testing::Message() << "seed " << c.seed << ", operation " << op; };
  auto check = [&](size_t op) {
    ASSERT_EQ(heap_problems(t.heap(), mapped), "") << where(op);
    if (c.extra_check) {
      ASSERT_TRUE(c.extra_check()) << where(op);
    }
  };
  auto release = [&](size_t k, size_t op) {
    live_block b = live[k];
    size_t bad = pattern_mismatch(b.p, b.n, b.tag);
    ASSERT_EQ(bad, b.n) << "block " << b.p << " of " << b.n << " bytes damaged at byte " << bad << "; " << where(op);
    mapped -= mapped_length(b.p);
    t.free(b.p);
    live[k] = live.back();
    live.pop_back();
  };
  ASSERT_HEAP_OK(t.heap(), 0);
  for (size_t op = 0; op < c.ops; ++op) {
    if (c.before_op) c.before_op(rng, op);
    unsigned action = static_cast<unsigned>(rng() % 10000);
    if (action < 2) {
      // Now and then give most blocks back at once, so that the top grows
      // and segments empty.
      while (live.size() > c.max_live / 8) {
        release(rng() % live.size(), op);
        if (testing::Test::HasFatalFailure()) return;
      }
    } else if (action < 4) {
      t.trim(rng() % 2 ? 0 : rng() % MiB);
    } else if (live.empty() || (live.size() < c.max_live && action < 5500)) {
      size_t n = random_size(rng);
      void* p = t.alloc(n);
      ASSERT_NE(p, nullptr) << n << " bytes; " << where(op);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << where(op);
      ASSERT_GE(usable_size_of(chunk_of(p)), n) << where(op);
      ASSERT_EQ(mapped_chunk_problems(p), "") << where(op);
      mapped += mapped_length(p);
      fill_pattern(p, n, op);
      live.push_back({p, n, op});
    } else {
      release(rng() % live.size(), op);
      if (testing::Test::HasFatalFailure()) return;
    }
    if (op % c.check_every == 0) {
      check(op);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  check(c.ops);
  while (!live.empty()) {
    release(live.size() - 1, c.ops);
    if (testing::Test::HasFatalFailure()) return;
  }
  check(c.ops);
  t.trim(0);
  check(c.ops);
  operations_checked += c.ops;
}

// Prints, for the record, how many randomized operations a test ran.
struct count_report {
  ~count_report() {
    if (operations_checked != 0) printf("randomized operations: %zu\n", operations_checked);
  }
} report_at_exit;

class RandomGlobal : public testing::TestWithParam<uint64_t> {};

TEST_P(RandomGlobal, LongRun) { run_random(target{}, {GetParam(), 100000, 250, 3000}); }
INSTANTIATE_TEST_SUITE_P(Seeds, RandomGlobal, testing::Values(1, 2));

TEST(Random, GlobalCheckedAfterEveryOperation) { run_random(target{}, {3, 20000, 1, 300}); }

class RandomMspace : public testing::TestWithParam<int> {};

TEST_P(RandomMspace, LongRun) {
  int locked = GetParam();
  mspace m = create_mspace(0, locked);
  ASSERT_NE(m, nullptr);
  run_random(target{m}, {uint64_t(10 + locked), 100000, 250, 3000});
  destroy_mspace(m);
}
INSTANTIATE_TEST_SUITE_P(Locking, RandomMspace, testing::Values(0, 1));

TEST(Random, MspaceCheckedAfterEveryOperation) {
  mspace m = create_mspace(64 * KiB, 0);
  run_random(target{m}, {12, 20000, 1, 300});
  destroy_mspace(m);
}

// An mspace on a caller's buffer with an odd start and an odd length: the
// heap outgrows it into mapped segments, closes it, and must never write
// into the guard bytes behind it.
TEST(Random, MspaceOnAnOddBuffer) {
  const size_t capacity = 256 * KiB + 13, offset = 7, guard = 64;
  std::vector<unsigned char> buffer(offset + capacity + guard);
  unsigned char* base = buffer.data() + offset;
  memset(base + capacity, 0xA5, guard);
  mspace m = create_mspace_with_base(base, capacity, 1);
  ASSERT_NE(m, nullptr);
  run_config c{13, 100000, 250, 2000};
  c.extra_check = [&] {
    for (size_t i = 0; i < guard; ++i)
      if (base[capacity + i] != 0xA5) return false;
    return true;
  };
  run_random(target{m}, c);
  destroy_mspace(m);
}

// Another party moves the break, by odd amounts too, before some of the
// heap's sbrk calls: growth must carry on from wherever the break is.
TEST(Random, GlobalWithTheBreakMovedByAnotherParty) {
  platform_reset hooks;
  run_config c{21, 100000, 250, 3000};
  c.before_op = [](std::mt19937_64& rng, size_t) {
    if (test_hooks.break_shift == 0 && rng() % 200 == 0) {
      test_hooks.break_shift = static_cast<intptr_t>(1 + rng() % 20000);
      test_hooks.break_shift_countdown = 1 + rng() % 3;
    }
  };
  run_random(target{}, c);
  EXPECT_GE(segment_count(&_gm_), 2u);  // foreign moves made the heap open new segments
}

// With sbrk failing from the start the global heap lives on mapped segments.
TEST(Random, GlobalWithSbrkAlwaysFailing) {
  platform_reset hooks;
  test_hooks[os_call::sbrk].fail_all = true;
  run_random(target{}, {31, 100000, 250, 3000});
  EXPECT_NE(_gm_.flags & non_contiguous, 0u);
  EXPECT_EQ(_gm_.first_segment.flags, use_map);
}

// mmap fails now and then: direct mappings fall back to segment growth,
// and an mspace falls back to non-contiguous break growth.
TEST(Random, MmapFailingNowAndThen) {
  platform_reset hooks;
  auto flaky = [](std::mt19937_64& rng, size_t) {
    if (test_hooks[os_call::mmap].fail_countdown == 0 && rng() % 50 == 0)
      test_hooks[os_call::mmap].fail_countdown = 1 + rng() % 4;
  };
  run_config g{41, 60000, 250, 3000};
  g.before_op = flaky;
  run_random(target{}, g);
  test_hooks[os_call::mmap].fail_countdown = 0;
  mspace m = create_mspace(0, 0);
  ASSERT_NE(m, nullptr);
  run_config s{42, 60000, 250, 3000};
  s.before_op = flaky;
  run_random(target{m}, s);
  // Some of the mspace's growth came from the break.
  bool break_segment = false;
  for (segment_record* r = &heap_of(m)->first_segment; r != nullptr; r = r->next)
    break_segment |= r->flags == break_memory;
  EXPECT_TRUE(break_segment);
  destroy_mspace(m);
}

// A soak run over many seeds (KO_SOAK_SEEDS="first:count"), alternating the
// global heap and locked and unlocked mspaces; skipped in the ordinary run.
TEST(Random, Soak) {
  soak_over_seeds([](uint64_t seed, mspace m) { run_random(target{m}, {seed, 50000, 100, 3000}); });
}

}  // namespace
