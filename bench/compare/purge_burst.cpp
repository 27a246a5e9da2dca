// A burst of frees and what stays resident: N threads allocate 400,000
// blocks of 32 B to 2 KiB between them and write them (the peak), free all
// but every 64th (about 6 MiB stay live), and then work lightly for 2 s
// (every millisecond each thread takes and gives back a few blocks of 32 B
// to 16 KiB). Prints the resident MiB at the peak, after the frees, after
// malloc_trim(0) (unless --no-trim; with the time the call took), and at
// the end of the light work.
// Run with the allocator under test preloaded; it links none of its own.
//
//   purge_burst [--threads N] [--no-trim]
#include "resident.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t total_blocks = 400000;
constexpr size_t survivor_every = 64;


// xorshift: the same sizes in every run and with every allocator.
struct random_sizes {
  uint64_t s;
  size_t next(size_t least, size_t most) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return least + s % (most - least + 1);
  }
};

pthread_barrier_t phase;

struct worker {
  unsigned index;
  size_t count;
  std::atomic<bool>* stop;
  std::vector<void*> blocks;

  void run() {
    random_sizes r{0x9E3779B97F4A7C15ull * (index + 1)};
    blocks.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      size_t n = r.next(32, 2048);
      void* p = malloc(n);
      memset(p, static_cast<int>(i), n);
      blocks.push_back(p);
    }
    pthread_barrier_wait(&phase);  // the peak
    pthread_barrier_wait(&phase);
    for (size_t i = 0; i < count; ++i)
      if (i % survivor_every != 0) free(blocks[i]), blocks[i] = nullptr;
    pthread_barrier_wait(&phase);  // after the frees
    pthread_barrier_wait(&phase);  // the trim, if any, is done
    while (!stop->load(std::memory_order_relaxed)) {
      void* few[4];
      for (void*& p : few) {
        size_t n = r.next(32, 16384);
        p = malloc(n);
        memset(p, 1, n);
      }
      for (void* p : few) free(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  bool trim = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(atoi(argv[++i]));
    } else if (strcmp(argv[i], "--no-trim") == 0) {
      trim = false;
    } else {
      fprintf(stderr, "usage: %s [--threads N] [--no-trim]\n", argv[0]);
      return 2;
    }
  }
  if (threads == 0) threads = 1;
  pthread_barrier_init(&phase, nullptr, threads + 1);
  std::atomic<bool> stop{false};
  std::vector<worker> workers;
  for (unsigned t = 0; t < threads; ++t) workers.push_back({t, total_blocks / threads, &stop, {}});
  std::vector<std::thread> running;
  for (worker& w : workers) running.emplace_back([&w] { w.run(); });

  pthread_barrier_wait(&phase);
  double peak = resident_mib();
  pthread_barrier_wait(&phase);
  pthread_barrier_wait(&phase);
  double after_frees = resident_mib();
  double after_trim = -1;
  double trim_ms = -1;
  if (trim) {
    auto start = std::chrono::steady_clock::now();
    malloc_trim(0);
    trim_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    after_trim = resident_mib();
  }
  pthread_barrier_wait(&phase);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double later = resident_mib();
  stop.store(true);
  for (std::thread& t : running) t.join();

  printf("threads %u  peak %.1f  after frees %.1f  after malloc_trim(0) ", threads, peak, after_frees);
  if (trim)
    printf("%.1f (%.1f ms)", after_trim, trim_ms);
  else
    printf("-");
  printf("  2 s later %.1f\n", later);
  for (worker& w : workers)
    for (void* p : w.blocks) free(p);
  return 0;
}
