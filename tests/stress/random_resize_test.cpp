// Randomized resizing, aligned, zeroed and grouped allocation and bulk free,
// mixed with plain allocation and release, against the invariant checker.
//
// Each run is driven by a fixed seed; a failure names the seed and the
// operation index, and the run replays exactly from them. Every live block
// holds a pattern over its whole byte count. A resize must keep the first
// min(old, new) bytes, in place or moved, and a failed one must leave the
// block as it was; zeroed blocks must read as zero; aligned blocks must sit
// on their alignment. Bulk frees take windows of blocks that are neighbours
// in memory, so that runs are joined. Runs cover the global heap and an
// mspace, and the system refusing mremap and mmap now and then.
#include "core/platform.h"
#include "support/block_pattern.h"
#include "support/heap_checker.h"
#include "support/heap_door.h"
#include "support/resize_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  std::function<void(std::mt19937_64&)> before_op = nullptr;
};

struct live_block {
  void* p;
  size_t n;      // bytes asked for, all holding the pattern
  uint64_t tag;  // pattern seed
};

// Mostly small, some up to 64 KiB, a few past the map threshold.
size_t random_size(std::mt19937_64& rng) {
  unsigned r = static_cast<unsigned>(rng() % 1000);
  if (r < 800) return rng() % 513;
  if (r < 975) return 513 + rng() % (64 * KiB - 512);
  if (r < 985) return 64 * KiB + rng() % (192 * KiB);
  return 256 * KiB + rng() % (2 * MiB);
}

// A new byte count for a block of n bytes: small steps either way (which
// mostly stay in place), halving and doubling, or anything.
size_t resized_size(std::mt19937_64& rng, size_t n) {
  switch (rng() % 6) {
    case 0: return n > 40 ? n - rng() % 40 : 0;
    case 1: return n + rng() % 64;
    case 2: return n / 2;
    case 3: return std::min<size_t>(n * 2 + 1, 3 * MiB);
    case 4: return rng() % 2 ? 0 : n;
    default: return random_size(rng);
  }
}

// An alignment from 32 to 64 KiB, now and then one that is not a power of
// two (raised to the next power).
size_t random_alignment(std::mt19937_64& rng) {
  size_t a = size_t(32) << (rng() % 12);
  if (rng() % 8 == 0) a += 16 * (1 + rng() % 3);
  return a;
}
size_t alignment_used(size_t a) {
  size_t u = 32;
  while (u < a) u <<= 1;
  return u;
}

size_t operations_checked = 0;

class run {
 public:
  run(const target& t, const run_config& c) : t(t), c(c), rng(c.seed) {}

  void go() {
    ASSERT_HEAP_OK(t.heap(), 0);
    for (op = 0; op < c.ops; ++op) {
      if (c.before_op) c.before_op(rng);
      step();
      if (testing::Test::HasFatalFailure()) return;
      if (op % c.check_every == 0) {
        check();
        if (testing::Test::HasFatalFailure()) return;
      }
    }
    check();
    // Everything left goes back by bulk free in windows, then the rest one
    // by one.
    while (live.size() > 16) {
      bulk_release(16);
      if (testing::Test::HasFatalFailure()) return;
    }
    while (!live.empty()) {
      release(live.size() - 1);
      if (testing::Test::HasFatalFailure()) return;
    }
    check();
    t.trim(0);
    check();
    operations_checked += c.ops;
  }

 private:
  const target& t;
  const run_config& c;
  std::mt19937_64 rng;
  std::vector<live_block> live;
  size_t mapped = 0;  // mapping lengths of the live mapped blocks
  size_t op = 0;
  uint64_t next_tag = 1;

  testing::Message where() const { return testing::Message() << "seed " << c.seed << ", operation " << op; }

  void check() {
    ASSERT_EQ(heap_problems(t.heap(), mapped), "") << where();
  }

  void step() {
    unsigned action = static_cast<unsigned>(rng() % 1000);
    bool room = live.size() < c.max_live;
    if (action < 1) {
      // Now and then give most blocks back at once.
      while (live.size() > c.max_live / 8 && !testing::Test::HasFatalFailure()) bulk_release(1 + rng() % 32);
    } else if (action < 3) {
      t.trim(rng() % 2 ? 0 : rng() % MiB);
    } else if (live.empty() || (room && action < 250)) {
      allocate();
    } else if (room && action < 300) {
      allocate_zeroed();
    } else if (room && action < 360) {
      allocate_aligned();
    } else if (room && action < 385) {
      allocate_group();
    } else if (action < 600) {
      resize(rng() % live.size());
    } else if (action < 660) {
      bulk_release(1 + rng() % 12);
    } else {
      release(rng() % live.size());
    }
  }

  void expect_intact(const live_block& b) {
    size_t bad = pattern_mismatch(b.p, b.n, b.tag);
    ASSERT_EQ(bad, b.n) << "block " << b.p << " of " << b.n << " bytes damaged at byte " << bad << "; " << where();
  }

  // A new block of n bytes: usable, aligned to 16, soundly mapped if
  // mapped; it takes a fresh pattern.
  void adopt(void* p, size_t n) {
    ASSERT_NE(p, nullptr) << n << " bytes; " << where();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << where();
    ASSERT_GE(usable_size_of(chunk_of(p)), n) << where();
    ASSERT_EQ(mapped_chunk_problems(p), "") << where();
    mapped += mapped_length(p);
    uint64_t tag = next_tag++;
    fill_pattern(p, n, tag);
    live.push_back({p, n, tag});
  }

  void allocate() {
    size_t n = random_size(rng);
    adopt(t.alloc(n), n);
  }

  void allocate_zeroed() {
    size_t n = random_size(rng);
    size_t count = 1 + rng() % 8;
    size_t size = n / count;
    void* p = rng() % 2 ? t.zeroed(count, size) : t.zeroed(size, count);
    ASSERT_NE(p, nullptr) << where();
    ASSERT_TRUE(all_zero(p, count * size)) << count << " x " << size << "; " << where();
    adopt(p, count * size);
  }

  void allocate_aligned() {
    size_t a = random_alignment(rng);
    size_t n = random_size(rng);
    void* p = nullptr;
    if (t.msp != nullptr) {
      p = mspace_memalign(t.msp, a, n);
    } else {
      switch (rng() % 8) {
        case 0:
          if (is_power_of_two(a)) {
            ASSERT_EQ(koposix_memalign(&p, a, n), 0) << where();
            break;
          }
          [[fallthrough]];
        default: p = komemalign(a, n); break;
        case 1:
          a = mparams.page_size;
          p = kovalloc(n);
          break;
        case 2:
          a = mparams.page_size;
          n = align_up(n, a);
          p = kopvalloc(n);
          break;
      }
    }
    ASSERT_NE(p, nullptr) << where();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment_used(a), 0u) << "alignment " << a << "; " << where();
    adopt(p, n);
  }

  // n blocks in one step, of one size (zeroed) or of their own sizes; the
  // pointer array is the caller's or made after the blocks, and then is a
  // block of its own.
  void allocate_group() {
    size_t n = 1 + rng() % 12;
    bool same = rng() % 2;
    std::vector<size_t> sizes(n);
    for (size_t& s : sizes) s = rng() % 8 == 0 ? random_size(rng) : rng() % 300;
    if (same) std::fill(sizes.begin(), sizes.end(), sizes[0]);
    std::vector<void*> own(n, nullptr);
    void** array = rng() % 2 ? own.data() : nullptr;
    void** r = same ? t.group_zeroed(n, sizes[0], array) : t.group(n, sizes.data(), array);
    ASSERT_NE(r, nullptr) << where();
    if (array != nullptr) {
      ASSERT_EQ(r, array) << where();
    }
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        ASSERT_EQ(chunk_of(r[i]), chunk_after(chunk_of(r[i - 1]))) << "group blocks are not adjacent; " << where();
      }
      ASSERT_FALSE(is_mapped(chunk_of(r[i]))) << where();
      if (same) {
        ASSERT_TRUE(all_zero(r[i], sizes[i])) << where();
      }
    }
    std::vector<void*> blocks(r, r + n);
    if (array == nullptr) {
      ASSERT_EQ(chunk_of(r), chunk_after(chunk_of(blocks[n - 1]))) << "array chunk misplaced; " << where();
      adopt(r, n * sizeof(void*));
      if (testing::Test::HasFatalFailure()) return;
    }
    for (size_t i = 0; i < n; ++i) {
      adopt(blocks[i], sizes[i]);
      if (testing::Test::HasFatalFailure()) return;
    }
  }

  void resize(size_t k) {
    live_block b = live[k];
    expect_intact(b);
    if (testing::Test::HasFatalFailure()) return;
    size_t n = resized_size(rng, b.n);
    bool in_place = rng() % 3 == 0;
    size_t kept = std::min(b.n, n);
    size_t old_mapped = mapped_length(b.p);  // read now: a moved block's old header is gone
    void* p = in_place ? t.resize_in_place(b.p, n) : t.resize(b.p, n);
    if (p == nullptr) {
      // Only the in-place form may fail here (memory is plentiful); the
      // block must be untouched.
      ASSERT_TRUE(in_place) << "korealloc to " << n << " failed; " << where();
      expect_intact(b);
      return;
    }
    if (in_place) {
      ASSERT_EQ(p, b.p) << where();
    }
    size_t bad = pattern_mismatch(p, kept, b.tag);
    ASSERT_EQ(bad, kept) << "resize " << b.n << " -> " << n << " lost data at byte " << bad << "; " << where();
    mapped -= old_mapped;
    live[k] = live.back();
    live.pop_back();
    adopt(p, n);
  }

  void release(size_t k) {
    live_block b = live[k];
    expect_intact(b);
    if (testing::Test::HasFatalFailure()) return;
    mapped -= mapped_length(b.p);
    t.free(b.p);
    live[k] = live.back();
    live.pop_back();
  }

  // Up to w blocks that are next to each other in address order, so that
  // many are neighbours in memory; mostly ascending, with now and then a
  // null between them or the order reversed.
  void bulk_release(size_t w) {
    std::vector<size_t> order(live.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return live[a].p < live[b].p; });
    w = std::min(w, order.size());
    size_t start = rng() % (order.size() - w + 1);
    std::vector<size_t> picked(order.begin() + start, order.begin() + start + w);
    if (rng() % 6 == 0) std::reverse(picked.begin(), picked.end());
    std::vector<void*> array;
    for (size_t k : picked) {
      expect_intact(live[k]);
      if (testing::Test::HasFatalFailure()) return;
      if (rng() % 10 == 0) array.push_back(nullptr);
      array.push_back(live[k].p);
      mapped -= mapped_length(live[k].p);
    }
    ASSERT_EQ(t.bulk_free(array.data(), array.size()), 0u) << where();
    for (void* e : array) ASSERT_EQ(e, nullptr) << where();
    std::sort(picked.begin(), picked.end(), std::greater<size_t>());
    for (size_t k : picked) {
      live[k] = live.back();
      live.pop_back();
    }
  }
};

void run_random(const target& t, const run_config& c) { run(t, c).go(); }

// Prints, for the record, how many randomized operations a test ran.
struct count_report {
  ~count_report() {
    if (operations_checked != 0) printf("randomized operations: %zu\n", operations_checked);
  }
} report_at_exit;

TEST(RandomResize, GlobalCheckedAfterEveryOperation) { run_random(target{}, {101, 30000, 1, 300}); }

TEST(RandomResize, GlobalLongRun) { run_random(target{}, {102, 150000, 200, 2000}); }

TEST(RandomResize, MspaceCheckedAfterEveryOperation) {
  mspace m = create_mspace(0, 1);
  ASSERT_NE(m, nullptr);
  run_random(target{m}, {103, 30000, 1, 300});
  destroy_mspace(m);
}

TEST(RandomResize, MspaceLongRun) {
  mspace m = create_mspace(0, 0);
  ASSERT_NE(m, nullptr);
  run_random(target{m}, {104, 150000, 200, 2000});
  destroy_mspace(m);
}

// mremap and mmap fail now and then: mapped blocks are resized by copying,
// large requests fall back to segment growth, and nothing is lost.
TEST(RandomResize, RemapAndMapFailingNowAndThen) {
  platform_reset hooks;
  auto flaky = [](std::mt19937_64& rng) {
    for (os_call call : {os_call::mremap, os_call::mmap})
      if (test_hooks[call].fail_countdown == 0 && rng() % 20 == 0) test_hooks[call].fail_countdown = 1 + rng() % 3;
  };
  run_config g{105, 30000, 50, 1000};
  g.before_op = flaky;
  run_random(target{}, g);
  EXPECT_GT(test_hooks[os_call::mremap].count, 0u);
  test_hooks[os_call::mmap].fail_countdown = 0;
  mspace m = create_mspace(0, 1);
  ASSERT_NE(m, nullptr);
  run_config s{106, 30000, 50, 1000};
  s.before_op = flaky;
  run_random(target{m}, s);
  destroy_mspace(m);
}

// A soak run over many seeds (KO_SOAK_SEEDS="first:count"), alternating the
// global heap and locked and unlocked mspaces; skipped in the ordinary run.
TEST(RandomResize, Soak) {
  soak_over_seeds([](uint64_t seed, mspace m) { run_random(target{m}, {seed, 50000, 100, 3000}); });
}

}  // namespace
