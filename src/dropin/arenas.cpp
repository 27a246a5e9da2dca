// Setting up the arenas, and giving them out to threads (dropin/arenas.h).
#include "core/export.h"
#include "dropin/arenas.h"

#include "core/platform.h"
#include "core/text_line.h"
#include "heaps/fixed_heap.h"

#include <pthread.h>

namespace ko::dropin {

namespace {

pthread_once_t arenas_once = PTHREAD_ONCE_INIT;
unsigned heaps = 1;          // the global heap and the arenas; written once, inside arenas_once
unsigned heaps_set;          // set by mallopt before the set-up; 0 when not
bool set_up_done;            // the set-up has run (under arenas_once)
unsigned threads_given_out;  // threads given a heap so far
// Each arena's share, as the span record of the thread cache's checks;
// constant once the arenas are set up.
heap_range arena_ranges[max_arenas];

// The number of heaps KOMALLOC_ARENAS asks for: 1 to max_arenas, or 0 when
// it is not set or cannot be used (a warning says so).
unsigned heaps_asked_for() {
  const char* v = os_environment("KOMALLOC_ARENAS");
  if (v == nullptr) return 0;
  unsigned n = 0;
  const char* s = v;
  for (; *s >= '0' && *s <= '9' && n <= max_arenas; ++s) n = n * 10 + static_cast<unsigned>(*s - '0');
  if (*s == '\0' && s != v && n >= 1 && n <= max_arenas) return n;
  warn_setting("KOMALLOC_ARENAS", v, "is not a number of heaps from 1 to 16");
  return 0;
}

void set_up_arenas() {
  __atomic_store_n(&set_up_done, true, __ATOMIC_RELAXED);
  unsigned n = __atomic_load_n(&heaps_set, __ATOMIC_RELAXED);
  if (n == 0) n = heaps_asked_for();
  if (n == 0) {
    int cpus = os_usable_cpus();
    n = cpus > int(max_arenas) ? max_arenas : static_cast<unsigned>(cpus);
  }
  if (n <= 1 || os_address_space_limited() || os_strict_overcommit()) return;
  size_t share = size_t(1) << arena_share_shift;
  size_t span = share * (n - 1);
  char* base = static_cast<char*>(os_map_unreserved(span));
  if (base == map_failed) return;
  for (unsigned i = 0; i + 1 < n; ++i) {
    global_arenas.heaps[i] = make_fixed_heap(base + i * share, share);
    arena_ranges[i] = heap_range{base + i * share, share / alignment};
  }
  __atomic_store_n(&global_arenas.base, base, __ATOMIC_RELAXED);
  __atomic_store_n(&global_arenas.units, span / alignment, __ATOMIC_RELEASE);
  heaps = n;
}

}  // namespace

bool set_heap_count(unsigned n) {
  if (n == 0 || __atomic_load_n(&set_up_done, __ATOMIC_RELAXED)) return false;
  __atomic_store_n(&heaps_set, n > max_arenas ? max_arenas : n, __ATOMIC_RELAXED);
  return true;
}

KO_COMMON_PATH int32_t home_offset_of(const heap_state* h) {
  if (h == &_gm_) return 0;
  unsigned i = heap_index_of(h) - 1;
  intptr_t d = reinterpret_cast<const char*>(&arena_ranges[i]) - reinterpret_cast<const char*>(&global_heap_range);
  // Both records lie in this library's data; a distance that did not fit
  // would only send every check to the test of all heaps.
  return d == static_cast<int32_t>(d) ? static_cast<int32_t>(d) : 0;
}

unsigned heap_count() { return __atomic_load_n(&global_arenas.units, __ATOMIC_ACQUIRE) == 0 ? 1 : heaps; }

KO_COMMON_PATH heap_state* heap_for_new_thread() {
  unsigned t = __atomic_fetch_add(&threads_given_out, 1, __ATOMIC_RELAXED);
  // The first two threads keep the global heap without setting anything
  // up: a program with one thread, or with one thread that works beside
  // one that waits, reserves nothing and keeps its medium and large blocks
  // in one heap, where each reuses the other's freed memory.
  if (t < 2) return &_gm_;
  pthread_once(&arenas_once, set_up_arenas);
  return heap_at((t - 1) % heap_count());
}

}  // namespace ko::dropin
