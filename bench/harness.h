// Shared pieces of the benchmark: the two heaps under test behind one
// interface, a fixed-seed generator, a clock, and the record of one run.
#pragma once

#include "komalloc.h"
#include "mspace.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// splitmix64: small, fast, and the same sequence on every run for a seed.
struct rng {
  uint64_t state;
  explicit rng(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  size_t below(size_t n) { return size_t((static_cast<unsigned __int128>(next()) * n) >> 64); }
  // Uniform in [lo, hi].
  size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
};

// Runs one measurement in a child forked for it and returns what the child
// measured, so that each run starts from the memory a fresh process holds:
// no run finds pages an earlier one faulted in and its allocator kept. A
// child that fails gives a value-initialised result.
template <class Result, class Run>
Result in_fresh_process(const Run& run) {
  int fd[2];
  Result r{};
  if (pipe(fd) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    r = run();
    ssize_t written = write(fd[1], &r, sizeof r);
    _exit(written == ssize_t(sizeof r) ? 0 : 1);
  }
  close(fd[1]);
  if (pid < 0 || read(fd[0], &r, sizeof r) != ssize_t(sizeof r)) r = Result{};
  close(fd[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return r;
}

// Makes the compiler believe the block is read and written, so an
// allocate/free pair cannot be folded away.
inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

inline uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// This library's global heap.
struct ko_heap {
  static void* allocate(size_t n) { return komalloc(n); }
  static void release(void* p) { kofree(p); }
  static void* resize(void* p, size_t n) { return korealloc(p, n); }
  static void* zeroed(size_t count, size_t n) { return kocalloc(count, n); }
  static void* aligned(size_t alignment, size_t n) { return komemalign(alignment, n); }
  static void trim() { komalloc_trim(0); }
  static size_t footprint() { return komalloc_footprint(); }
};

// The C library's allocator. Its footprint is what it holds from the system:
// the arenas' bytes plus its own mappings.
struct system_heap {
  static void* allocate(size_t n) { return std::malloc(n); }
  static void release(void* p) { std::free(p); }
  static void* resize(void* p, size_t n) { return std::realloc(p, n); }
  static void* zeroed(size_t count, size_t n) { return std::calloc(count, n); }
  static void* aligned(size_t alignment, size_t n) { return std::aligned_alloc(alignment, n); }
  static void trim() { malloc_trim(0); }
  static size_t footprint() {
    struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;
  }
};

// How much work each run does: a quick run scales every count down.
struct config {
  int rounds = 9;
  double scale = 1.0;
  int thread_run_ms = 200;
  size_t count(size_t full) const {
    size_t n = size_t(double(full) * scale);
    return n ? n : 1;
  }
};

// One run of one workload on one heap.
struct sample {
  double ns_per_op = 0;  // time rows: nanoseconds per operation
  size_t footprint = 0;  // memory rows: bytes held from the system above the start
  size_t requested = 0;  // memory rows: bytes the workload had live at that point
};

// A single-threaded workload, run once per round on each heap.
struct workload {
  std::string name;
  std::string unit;
  bool measures_memory;
  std::function<sample(const config&)> ours;
  std::function<sample(const config&)> system;
};

std::vector<workload> single_thread_workloads();

// The threaded churn: throughput in million operations per second.
enum class thread_heap { global, separate, system };
double thread_churn(thread_heap heap, int threads, const config& cfg);

// The container rows: the extension's vector and list against the usual way.
void container_table(const config& cfg);

}  // namespace bench
