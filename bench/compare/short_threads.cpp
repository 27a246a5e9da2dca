// Short-lived threads and what stays resident after them: 10,000 threads,
// 8 at a time, each allocating and writing 200 blocks of 32 B to 16 KiB and
// freeing them before it exits. Once every thread has been joined, prints
// the resident MiB before and after malloc_trim(0).
// Run with the allocator under test preloaded; it links none of its own.
//
//   short_threads [--threads N]   (N in all, default 10000)
#include "resident.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

void short_life(unsigned seed) {
  void* blocks[200];
  uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (void*& p : blocks) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    size_t n = 32 + s % (16384 - 32);
    p = malloc(n);
    if (p != nullptr) memset(p, 1, n);
  }
  for (void* p : blocks) free(p);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned total = 10000;
  if (argc == 3 && strcmp(argv[1], "--threads") == 0) total = static_cast<unsigned>(atoi(argv[2]));
  for (unsigned started = 0; started < total;) {
    std::thread group[8];
    unsigned n = 0;
    for (; n < 8 && started < total; ++n, ++started) group[n] = std::thread(short_life, started);
    for (unsigned i = 0; i < n; ++i) group[i].join();
  }
  double before = resident_mib();
  malloc_trim(0);
  printf("threads %u resident %.1f MiB, after malloc_trim(0) %.1f MiB\n", total, before, resident_mib());
  return 0;
}
