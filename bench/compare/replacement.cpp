// The live-set workloads: every thread keeps a table of live blocks and each
// operation frees a random one and allocates its replacement, of a size
// drawn from the workload's distribution. They differ only in that
// distribution and in how many blocks stay live.
#include "workload.h"

namespace compare {
namespace {

struct live_set {
  sized_block* blocks = nullptr;
  size_t count = 0;
  rng random{0};
};

struct replacement_params {
  size_t live;
  size_t (*draw)(rng&);
};

struct replacement_run {
  const replacement_params* params;
  live_set* sets;
};

template <const replacement_params& P>
void* create(int threads) {
  return new replacement_run{&P, new live_set[size_t(threads)]};
}

template <const replacement_params& P>
void setup(void* shared, int index, int) {
  live_set& s = static_cast<replacement_run*>(shared)->sets[index];
  s.count = P.live;
  s.random = rng(uint64_t(index) + 1);
  size_t table = s.count * sizeof(sized_block);
  s.blocks = static_cast<sized_block*>(checked(std::malloc(table), table));
  for (size_t i = 0; i < s.count; i++) s.blocks[i] = new_block(P.draw(s.random), uint8_t(i));
}

template <const replacement_params& P>
void work(void* shared, int index, int, budget& b, thread_tally& t) {
  live_set& s = static_cast<replacement_run*>(shared)->sets[index];
  while (b.more()) {
    size_t i = s.random.below(s.count);
    t.checksum += free_block(s.blocks[i]);
    s.blocks[i] = new_block(P.draw(s.random), uint8_t(i));
    b.done++;
  }
}

template <const replacement_params& P>
void teardown(void* shared, int index, int, thread_tally& t) {
  live_set& s = static_cast<replacement_run*>(shared)->sets[index];
  for (size_t i = 0; i < s.count; i++) t.checksum += free_block(s.blocks[i]);
  std::free(s.blocks);
}

void destroy(void* shared) {
  auto* run = static_cast<replacement_run*>(shared);
  delete[] run->sets;
  delete run;
}

template <const replacement_params& P>
constexpr workload make(const char* name, const char* about) {
  return {name, about, create<P>, setup<P>, work<P>, teardown<P>, destroy};
}

// Small objects as a program's nodes and strings are: a quarter each of
// 8-16, 17-32, 33-64 and 65-128 bytes, one in sixteen up to 256 bytes.
size_t small_object(rng& r) {
  if (r.below(16) == 0) return r.between(129, 256);
  size_t top = size_t(16) << r.below(4);
  return r.between(top / 2 + 1, top);
}
constexpr replacement_params churn_params{50000, small_object};

// Medium buffers, every doubling from 2 KiB to 64 KiB equally likely, 500
// live: sizes above the small classes that per-thread caches usually hold.
// write_block touches the first bytes, one byte a page and the last byte, as
// a program that fills a buffer's header and its end does.
size_t medium_size(rng& r) { return r.log_between(size_t(2) << 10, size_t(64) << 10); }
constexpr replacement_params medium_params{500, medium_size};

// Sizes from 16 bytes to 8 MiB with P(size > x) = (16 / x)^0.7: one block in
// twenty is over 1 KiB, one in three hundred over 64 KiB, one in two
// thousand over 1 MiB.
size_t power_law_size(rng& r) { return r.power_law(16, size_t(8) << 20, 0.7); }
constexpr replacement_params power_law_params{10000, power_law_size};

// Large buffers, every doubling from 256 KiB to 32 MiB equally likely, four
// live at a time.
size_t large_size(rng& r) { return r.log_between(size_t(256) << 10, size_t(32) << 20); }
constexpr replacement_params large_params{4, large_size};

}  // namespace

const workload churn = make<churn_params>("churn", "small objects replaced at random in a live set of 50000 per thread");
const workload medium_churn =
    make<medium_params>("medium", "blocks of 2-64 KiB replaced at random in a live set of 500 per thread");
const workload power_law_mix =
    make<power_law_params>("power-law", "power-law sizes 16 B-8 MiB, live set of 10000 per thread");
const workload large_blocks =
    make<large_params>("large", "blocks of 256 KiB-32 MiB, every page touched, 4 live per thread");

}  // namespace compare
