// The calling process's resident size, from /proc/self/statm: for the tests
// that check that memory really left the process. Header-only, so that the
// white-box tests and the drop-in library's tests share it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <unistd.h>

namespace ko::test {

// Resident bytes, or 0 when the figure cannot be read.
inline size_t resident_bytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int n = fscanf(f, "%lu %lu", &size, &resident);
  fclose(f);
  return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace ko::test
