/*
 * Reads the process's mapped page count from procfs and caps the address space at that many bytes
 * plus room.
 */
#include "support/address_limit.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace ko::test {

bool limit_address_space(size_t room) {
  long pages = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return false;
  bool read = fscanf(f, "%ld", &pages) == 1;
  fclose(f);
  if (!read) return false;
  rlimit r{};
  // Lowering the hard limit too keeps an unprivileged child from raising it again.
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  return setrlimit(RLIMIT_AS, &r) == 0;
}

}  // namespace ko::test
