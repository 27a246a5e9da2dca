// The process's resident memory, for the programs that measure what an
// allocator keeps after its blocks are freed.
#pragma once

#include <unistd.h>

#include <cstdio>

// Resident MiB, from /proc/self/statm; -1 when it cannot be read.
inline double resident_mib() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  unsigned long size = 0, resident = 0;
  int n = fscanf(f, "%lu %lu", &size, &resident);
  fclose(f);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20) : -1;
}
