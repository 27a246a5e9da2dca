// Shared pieces of the comparison workloads. Each workload is a plain program
// that calls malloc, free and realloc of whatever allocator the process was
// started with (the driver preloads one per run), so nothing here names an
// allocator. A run does a fixed number of operations per thread (timed from
// outside, as the process's wall time) or runs for a fixed time (and reports
// its own throughput); either way it prints one line:
//   ops N seconds S checksum C
// The checksum reads back what the blocks held, so no allocation is dead code
// and a block handed out twice shows up as a wrong sum.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace compare {

// wyrand: one multiply per number, the same sequence for a seed on every run.
struct rng {
  uint64_t state;
  rng() : rng(0) {}
  explicit rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state += 0xA0761D6478BD642Full;
    unsigned __int128 m = static_cast<unsigned __int128>(state) * (state ^ 0xE7037ED1A0B428DBull);
    return uint64_t(m >> 64) ^ uint64_t(m);
  }
  // Uniform in [0, n).
  size_t below(size_t n) { return size_t((static_cast<unsigned __int128>(next()) * n) >> 64); }
  // Uniform in [lo, hi].
  size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
  // Uniform in [0, 1).
  double unit() { return double(next() >> 11) * 0x1.0p-53; }
  // Log-uniform in [lo, hi]: every doubling of the size is equally likely.
  size_t log_between(size_t lo, size_t hi);
  // Power law with exponent alpha above lo: P(size > x) = (lo / x)^alpha,
  // cut at hi. Small sizes dominate, a few blocks are very large.
  size_t power_law(size_t lo, size_t hi, double alpha);
};

uint64_t now_ns();

// Keeps the compiler from folding an allocation and its free away.
inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

[[noreturn]] void out_of_memory(size_t bytes);

inline void* checked(void* p, size_t bytes) {
  if (p == nullptr) out_of_memory(bytes);
  return p;
}

constexpr size_t page_size = 4096;

// Writes a block the way a program starts using one: small blocks whole,
// large ones their first bytes and one word in every page, so every page is
// touched without the run turning into a memory-bandwidth test. The first
// byte carries the tag that read_block gives back.
void write_block(void* p, size_t bytes, uint8_t tag);
// Reads what write_block left: the tag, checked against the last byte.
uint64_t read_block(const void* p, size_t bytes);

// A live block with its size, as the workloads keep and pass them.
struct sized_block {
  void* block;
  size_t size;
};

// Allocates and writes a block; reads and frees one, giving its tag back.
sized_block new_block(size_t bytes, uint8_t tag);
uint64_t free_block(const sized_block& b);

// Blocks passed from one producer thread to one consumer thread: the
// producer writes slots and publishes tail, the consumer reads them and
// publishes head, each on a cache line of its own; the producer raises
// finished after its last block.
struct alignas(64) block_ring {
  static constexpr size_t capacity = 1024;
  alignas(64) std::atomic<size_t> head{0};
  alignas(64) std::atomic<size_t> tail{0};
  alignas(64) std::atomic<bool> finished{false};
  sized_block slots[capacity];
};

// How long a run lasts: a fixed number of operations per thread, or a fixed
// time in which every thread counts what it did.
struct run_limit {
  uint64_t ops = 0;
  double seconds = 0;
};

// The stop signal of a timed run, polled every poll_every operations.
struct stop_flag {
  static constexpr uint64_t poll_every = 16;
  std::atomic<bool> raised{false};
  bool raised_now() const { return raised.load(std::memory_order_relaxed); }
};

// What one thread did.
struct thread_tally {
  uint64_t ops = 0;
  uint64_t checksum = 0;
};

// Per-thread budget of a run: stops after limit.ops operations, or when the
// stop flag is raised in a timed run.
struct budget {
  const run_limit& limit;
  const stop_flag& stop;
  uint64_t done = 0;
  bool more() {
    if (limit.ops) return done < limit.ops;
    return done % stop_flag::poll_every != 0 || !stop.raised_now();
  }
};

// A workload's body for thread `index` of `threads`. setup runs before the
// clock starts (filling a live set); work runs timed; teardown frees what is
// left, also timed in fixed-operation runs as a program's exit would be.
struct workload {
  const char* name;
  const char* about;
  // Opaque per-run state shared by the threads of one run.
  void* (*create)(int threads);
  void (*setup)(void* shared, int index, int threads);
  void (*work)(void* shared, int index, int threads, budget& b, thread_tally& t);
  void (*teardown)(void* shared, int index, int threads, thread_tally& t);
  void (*destroy)(void* shared);
};

// The workloads, each in its own file.
extern const workload churn;
extern const workload medium_churn;
extern const workload power_law_mix;
extern const workload large_blocks;
extern const workload realloc_growth;
extern const workload server;
extern const workload producer_consumer;
extern const workload remote_free;

}  // namespace compare
