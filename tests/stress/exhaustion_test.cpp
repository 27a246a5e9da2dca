// Memory exhaustion: a long randomized run allocates until allocations
// fail, frees part of what it holds, allocates the same sizes again, and
// does so round after round, once with the address space limited
// (setrlimit RLIMIT_AS) and once under a footprint limit, on the global heap
// (with the extension's blocks among komalloc's) and on a locked separate
// heap; under the address space limit also with a growth unit of 1 GiB,
// more than the limit lets the heap have, so that every growth is by what
// the request needs.
//
// Checked throughout: a failure is a clean null (errno ENOMEM when the
// system refused, unchanged when the footprint limit did) that leaves every
// block intact; the heap passes the invariant checker after every round's
// fill, release and refill; under a footprint limit the footprint never
// passes it; and what was freed serves the refill: the same sizes are
// allocated again, and a size refused then finds no free chunk that could
// hold it.
//
// Each run is a child process, so that the address space limit and the
// heap's state end with it.
#include "support/address_limit.h"
#include "support/block_pattern.h"
#include "support/child_run.h"
#include "support/heap_checker.h"
#include "support/test_heap.h"

#include "orvik_cont.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

enum class limit_kind { address_space, footprint };
enum class target { global_on_break, global_on_mappings, separate };

struct run_config {
  limit_kind limit;
  target heap;
  uint64_t seed;
  size_t unit = 0;  // the growth unit once the heap has memory; 0: the page
};

constexpr auto fail = child_fails;

struct block {
  unsigned char* p;
  size_t n;
  uint64_t seed;
  bool ext;
};

class exhaustion_run {
 public:
  explicit exhaustion_run(const run_config& c) : c_(c), rng_(c.seed) {}
  void run();

 private:
  run_config c_;
  std::mt19937_64 rng_;
  mspace msp_ = nullptr;
  size_t limit_ = 0;
  std::vector<block> live_;
  size_t failures_ = 0, allocations_ = 0;
  size_t freed_ = 0, reused_ = 0;  // bytes freed in the rounds, and had again

  heap_state* heap() const { return msp_ != nullptr ? heap_of(msp_) : &_gm_; }
  size_t random_size() {
    unsigned r = rng_() % 100;
    if (r < 40) return rng_() % 4096;
    if (r < 80) return 4096 + rng_() % (200 * KiB);
    return 256 * KiB + rng_() % (2 * MiB);  // mappings of their own
  }
  void* allocate(size_t n, bool* ext, bool plain = false);
  void refused(size_t n, bool plain);
  void keep(void* p, size_t n, bool ext) {
    block b{static_cast<unsigned char*>(p), n, rng_(), ext};
    fill_pattern(b.p, n, b.seed);
    live_.push_back(b);
  }
  void check_block(const block& b) const {
    size_t at = pattern_mismatch(b.p, b.n, b.seed);
    if (at != b.n) fail("block %p of %zu bytes is damaged at byte %zu", static_cast<void*>(b.p), b.n, at);
  }
  void release(const block& b) {
    check_block(b);
    if (b.ext)
      orvik_cont_free(b.p);
    else if (msp_ != nullptr)
      mspace_free(msp_, b.p);
    else
      kofree(b.p);
  }
  void failed(size_t n) {
    ++failures_;
    int want = c_.limit == limit_kind::address_space ? ENOMEM : 0;
    if (errno != want) fail("a refused request of %zu bytes left errno %d, want %d", n, errno, want);
  }
  void check_heap(const char* when) {
    size_t mapped = 0;
    for (const block& b : live_) mapped += mapped_length(b.p);
    std::string p = heap_problems(heap(), mapped);
    if (!p.empty()) fail("after the %s the heap is unsound:\n%s", when, p.c_str());
    if (limit_ != 0 && heap()->footprint > limit_)
      fail("after the %s the footprint %zu is past the limit %zu", when, heap()->footprint, limit_);
  }
  bool fill_until_refused();
};

// One allocation of n bytes by one of the heap's roads; plain ones only ask
// for n bytes, without an alignment's extra.
void* exhaustion_run::allocate(size_t n, bool* ext, bool plain) {
  *ext = false;
  errno = 0;
  unsigned kind = rng_() % 6;
  if (plain) kind = kind % 2 == 0 ? 0 : 4;
  if (msp_ != nullptr) {
    switch (kind % 3) {
      case 0: return mspace_malloc(msp_, n);
      case 1: return mspace_calloc(msp_, 1, n);
      default: return mspace_memalign(msp_, 256, n);
    }
  }
  switch (kind) {
    case 0: case 1: return komalloc(n);
    case 2: return kocalloc(1, n);
    case 3: return komemalign(4096, n);
    case 4: *ext = true; return orvik_cont_malloc(n);
    default: {
      *ext = true;
      size_t received;
      return orvik_cont_alloc(n, n, &received);
    }
  }
}

// A refusal is clean (a null, with errno as the limit has it) and, for a
// plain request, justified: the heap holds no free chunk that could serve
// it, so what was freed before has been used; and under the address space
// limit the system refuses it too: it will not map even the request and two
// pages of overhead.
void exhaustion_run::refused(size_t n, bool plain) {
  failed(n);
  if (!plain) return;
  size_t nb = chunk_size_for_request(n);
  for (const walked_chunk& w : walk_chunks(heap()))
    if (!w.in_use && (w.at == heap()->top ? w.size > nb : w.size >= nb))
      fail("a request of %zu bytes was refused beside a free chunk of %zu bytes", n, w.size);
  if (c_.limit != limit_kind::address_space) return;
  size_t length = align_up(n, 4096) + 8192;
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m != MAP_FAILED) fail("a request of %zu bytes was refused while the system still maps %zu bytes", n, length);
}

// Allocates until the heap has refused a run of requests in a row.
bool exhaustion_run::fill_until_refused() {
  size_t refused_in_a_row = 0;
  while (refused_in_a_row < 24) {
    if (live_.size() == live_.capacity()) fail("the run never ran out of memory");
    size_t n = random_size();
    bool ext;
    bool plain = rng_() % 2;
    void* p = allocate(n, &ext, plain);
    if (p == nullptr) {
      refused(n, plain);
      ++refused_in_a_row;
      continue;
    }
    refused_in_a_row = 0;
    ++allocations_;
    keep(p, n, ext);
    // Now and then a block grows, which may move it or fail.
    if (rng_() % 8 == 0 && !live_.back().ext) {
      block& b = live_.back();
      size_t bigger = b.n + rng_() % (64 * KiB);
      errno = 0;
      void* q = msp_ != nullptr ? mspace_realloc(msp_, b.p, bigger) : korealloc(b.p, bigger);
      if (q == nullptr) {
        failed(bigger);
        check_block(b);
      } else {
        b.p = static_cast<unsigned char*>(q);
        check_block(block{b.p, b.n, b.seed, false});
        fill_pattern_from(b.p, b.n, bigger, b.seed);
        b.n = bigger;
      }
    }
  }
  return true;
}

void exhaustion_run::run() {
  // The checker's own memory comes from the C library's malloc, which the
  // address space limit would starve as well: it gets a reserve it keeps.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  free(malloc(24 * MiB));
  live_.reserve(200000);

  if (c_.heap == target::global_on_mappings && komallopt(KO_M_USE_BREAK, 0) != 1) fail("the break setting was refused");
  if (c_.heap == target::separate) {
    msp_ = create_mspace(0, 1);
    if (msp_ == nullptr) fail("no heap");
  } else {
    kofree(komalloc(1));  // the global heap's first memory
  }
  if (c_.unit != 0 && komallopt(KO_M_GRANULARITY, static_cast<int>(c_.unit)) != 1) fail("the unit was refused");
  if (c_.limit == limit_kind::footprint) {
    size_t asked = heap()->footprint + 48 * MiB;
    limit_ = msp_ != nullptr ? mspace_set_footprint_limit(msp_, asked) : komalloc_set_footprint_limit(asked);
  } else {
    // The address space the process has now, and 160 MiB more.
    if (!limit_address_space(160 * MiB)) fail("no address space limit");
  }

  for (int round = 0; round < 5; ++round) {
    fill_until_refused();
    check_heap("fill");
    // Free about half, in random order, and remember the sizes.
    std::vector<size_t> freed;
    freed.reserve(live_.size());
    for (size_t i = live_.size(); i-- > 0;) {
      if (rng_() % 2) continue;
      release(live_[i]);
      freed.push_back(live_[i].n);
      live_[i] = live_.back();
      live_.pop_back();
    }
    check_heap("release");
    // The same sizes again, from what was freed: a refusal must be
    // justified.
    size_t asked = 0, got = 0;
    for (size_t k = freed.size(); k-- > 0;) {
      bool ext;
      asked += freed[k];
      void* p = allocate(freed[k], &ext, true);
      if (p == nullptr) {
        refused(freed[k], true);
        continue;
      }
      got += freed[k];
      keep(p, freed[k], ext);
    }
    check_heap("refill");
    reused_ += got;
    freed_ += asked;
  }
  for (const block& b : live_) release(b);
  live_.clear();
  if (orvik_cont_in_use_memory() != 0) fail("the extension still counts bytes");
  check_heap("end");
  if (allocations_ == 0 || failures_ == 0) fail("%zu allocations and %zu refusals", allocations_, failures_);
  // Fragmentation may keep a few sizes out (each such refusal was shown to
  // be justified); across the rounds nearly all comes back.
  if (reused_ < freed_ / 20 * 17) fail("of %zu bytes freed only %zu were had again", freed_, reused_);
  printf("%zu allocations, %zu refused; of %zu bytes freed %zu had again\n", allocations_, failures_, freed_, reused_);
}

class Exhaustion : public testing::TestWithParam<run_config> {};

TEST_P(Exhaustion, FailuresAreCleanAndFreedMemoryIsUsedAgain) {
  run_config c = GetParam();
  child_outcome o = run_in_child([&](int) { exhaustion_run(c).run(); });
  EXPECT_TRUE(o.passed) << o.output;
  printf("%s", o.output.c_str());
}

std::string name_of(const testing::TestParamInfo<run_config>& i) {
  std::string n = i.param.limit == limit_kind::address_space ? "AddressSpace" : "Footprint";
  if (i.param.unit != 0) n += "UnitOf" + std::to_string(i.param.unit >> 20) + "MiB";
  switch (i.param.heap) {
    case target::global_on_break: return n + "GlobalOnTheBreak";
    case target::global_on_mappings: return n + "GlobalOnMappings";
    default: return n + "Separate";
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, Exhaustion,
                         testing::Values(run_config{limit_kind::address_space, target::global_on_break, 1},
                                         run_config{limit_kind::address_space, target::global_on_mappings, 2},
                                         run_config{limit_kind::address_space, target::separate, 3},
                                         run_config{limit_kind::footprint, target::global_on_break, 4},
                                         run_config{limit_kind::footprint, target::global_on_mappings, 5},
                                         run_config{limit_kind::footprint, target::separate, 6},
                                         run_config{limit_kind::address_space, target::global_on_break, 7, size_t(1) << 30},
                                         run_config{limit_kind::address_space, target::global_on_mappings, 8, size_t(1) << 30},
                                         run_config{limit_kind::address_space, target::separate, 9, size_t(1) << 30}),
                         name_of);

}  // namespace
