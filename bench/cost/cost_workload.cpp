// cost_workload: fixed request streams on the global heap, for counting the
// instructions the allocator spends on them (tools/cost.sh runs it under
// callgrind). Nothing is timed and nothing is printed: the count depends only
// on the binary and the section, so two builds compare exactly.
//
//   cost_workload SECTION     runs one section; "none" runs nothing
//   cost_workload --list      prints each section with its operation count
//
// Built twice: cost_workload calls the global heap by name, and
// cost_malloc_workload (KO_COST_THROUGH_MALLOC) makes the same requests
// through malloc and free of the replacement library, linked first, so that
// the thread cache's paths are counted too.
#include "komalloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t between(size_t lo, size_t hi) { return lo + next() % (hi - lo + 1); }
};

#ifdef KO_COST_THROUGH_MALLOC
void* get(size_t n) { return malloc(n); }
void put(void* p) { free(p); }
void* resize(void* p, size_t n) { return realloc(p, n); }
void* get_aligned(size_t a, size_t n) { return aligned_alloc(a, n); }
void* get_zeroed(size_t c, size_t n) { return calloc(c, n); }
#else
void* get(size_t n) { return komalloc(n); }
void put(void* p) { kofree(p); }
void* resize(void* p, size_t n) { return korealloc(p, n); }
void* get_aligned(size_t a, size_t n) { return komemalign(a, n); }
void* get_zeroed(size_t c, size_t n) { return kocalloc(c, n); }
#endif

void* need(void* p) {
  if (p == nullptr) abort();
  static_cast<volatile char*>(p)[0] = 1;
  return p;
}

constexpr size_t pair_ops = 200000;
constexpr size_t live_count = 10000;
constexpr size_t live_steps = 200000;
void* live[live_count];

void pairs(size_t bytes) {
  for (size_t i = 0; i < pair_ops; ++i) put(need(get(bytes)));
}

// A live set of count blocks; each step frees a random block and allocates
// a replacement.
void live_set(size_t lo, size_t hi, size_t count = live_count) {
  rng r{42};
  for (size_t i = 0; i < count; ++i) live[i] = need(get(r.between(lo, hi)));
  for (size_t s = 0; s < live_steps; ++s) {
    size_t v = r.next() % count;
    put(live[v]);
    live[v] = need(get(r.between(lo, hi)));
  }
  for (size_t i = 0; i < count; ++i) put(live[i]);
}

// Batches: n blocks of one size allocated, then all freed, again and
// again; more than a cache's bin holds, so it spills and refills.
constexpr size_t batch_rounds = 400;
void batches(size_t n, size_t bytes) {
  for (size_t round = 0; round < batch_rounds; ++round) {
    for (size_t i = 0; i < n; ++i) live[i] = need(get(bytes));
    for (size_t i = 0; i < n; ++i) put(live[i]);
  }
}

constexpr size_t realloc_sequences = 20;
constexpr size_t realloc_limit = 64 * 1024;
void realloc_steps() {
  for (size_t s = 0; s < realloc_sequences; ++s) {
    void* p = need(get(16));
    void* other = need(get(100));  // something to grow past now and then
    for (size_t n = 32; n <= realloc_limit; n += 16) p = need(resize(p, n));
    put(other);
    put(p);
  }
}

constexpr size_t aligned_batch = 1000, aligned_rounds = 50;
void aligned() {
  rng r{9};
  for (size_t round = 0; round < aligned_rounds; ++round) {
    for (size_t i = 0; i < aligned_batch; ++i) live[i] = need(get_aligned(64, r.between(16, 1024)));
    for (size_t i = 0; i < aligned_batch; ++i) put(live[i]);
  }
}

constexpr size_t zeroed_ops = 20000;
void zeroed() {
  rng r{5};
  for (size_t i = 0; i < zeroed_ops; ++i) {
    void* p = need(get_zeroed(1, r.between(16, 2048)));
    void* q = need(get_zeroed(4, r.between(16, 512)));
    put(p);
    put(q);
  }
}

struct section {
  const char* name;
  size_t ops;  // what one operation is: a pair, a step, a resize
  void (*run)();
};

const section sections[] = {
    {"pairs_16", pair_ops, [] { pairs(16); }},
    {"pairs_64", pair_ops, [] { pairs(64); }},
    {"pairs_256", pair_ops, [] { pairs(256); }},
    {"pairs_4k", pair_ops, [] { pairs(4096); }},
    {"live_16_1k", live_steps, [] { live_set(16, 1024); }},
    {"live_16_16k", live_steps, [] { live_set(16, 16384); }},
    {"live_2k_64k", live_steps, [] { live_set(2048, 65536, 500); }},
    {"batches_500_64", batch_rounds * 500, [] { batches(500, 64); }},
    {"realloc_steps", realloc_sequences * (realloc_limit / 16 - 1), realloc_steps},
    {"aligned_64", aligned_batch * aligned_rounds, aligned},
    {"zeroed_pairs", zeroed_ops, zeroed},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: cost_workload SECTION | none | --list\n", stderr);
    return 2;
  }
  if (strcmp(argv[1], "--list") == 0) {
    for (const section& s : sections) printf("%s %zu\n", s.name, s.ops);
    return 0;
  }
  if (strcmp(argv[1], "none") == 0) {
    put(need(get(16)));  // the heap's start-up, as in every section
    return 0;
  }
  for (const section& s : sections)
    if (strcmp(argv[1], s.name) == 0) {
      s.run();
      return 0;
    }
  fprintf(stderr, "cost_workload: no section %s\n", argv[1]);
  return 2;
}
