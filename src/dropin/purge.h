// Giving back the pages of the replacement's free memory: at once, for
// malloc_trim, and by a policy, for memory freed and left idle.
//
// The policy looks only at the heaps' own slow paths (every 64th request
// above the small blocks' cache or release that reaches a heap),
// with a few loads and comparisons per heap while nothing is due; the
// cache's fast paths never see it. It keeps one record per heap the replacement uses
// (the global heap and each arena), by the heap's index (dropin/arenas.h).
// A burst of frees that places at least purge_threshold bytes in a heap's
// tree bins arms that heap's record; from then on those paths read a cheap
// clock, and every half delay an idle pass of the engine's purge
// (purge_free_pages) runs under the heap's lock: the first pass marks the
// free chunks it finds, the next hands back the pages of those that stayed
// free and unchanged in between. The passes go on while any chunk waits,
// and stop when none does.
#pragma once

#include "release/release.h"

#include <cstddef>
#include <cstdint>

namespace ko::dropin {

// The chunk bytes freed into a heap's tree bins that arm its record.
constexpr size_t purge_threshold = size_t(1) << 20;
// The delay by default: about a second from a burst of frees to the pages
// leaving the process, given some work on the heaps' slow paths meanwhile.
constexpr uint64_t default_purge_delay_ms = 1000;
// The longest delay a setting may ask for: an hour.
constexpr uint64_t longest_purge_delay_ms = uint64_t(3600) * 1000;

// A heap's record, changed under the heap's lock and read without it
// (whole-word loads), so that a check of an armed record whose wait is not
// over takes no lock.
struct alignas(64) purge_record {
  bool waiting;  // the last pass marked chunks that the next may release
  bool armed;
  uint64_t armed_at;     // when it was armed or ran its last pass
  uint64_t in_place_at;  // when a pass last gave an unchanged top and spare back again
};
// The top and the spare change in place: a pass cannot tell whether one it
// finds where and as large as it released it was written meanwhile. Passes
// leave such a one alone but once every this many delays, when one call
// each gives it back again: a few calls a minute per heap at steady state,
// rather than two on every pass.
constexpr uint64_t in_place_recheck_delays = 8;
// Hidden in their declarations too: the checks reach them directly, not
// through the global offset table.
extern purge_record purge_records[max_arenas + 1] __attribute__((visibility("hidden")));
// The setting, on one line: what the checks read of it.
struct alignas(64) purge_setting {
  size_t arming_bytes;  // purge_threshold, or all ones while the policy is off
  uint64_t delay_ms;    // 0 while the policy is off
};
extern purge_setting purge_settings __attribute__((visibility("hidden")));

// True while the policy is on and the frees or the waiting chunks of heap
// number i may make a pass due. Without the lock: whole-word loads.
[[gnu::always_inline]] inline bool purge_may_be_due(unsigned i) {
  return __atomic_load_n(&heap_freed_counts[i].bytes, __ATOMIC_RELAXED) >=
             __atomic_load_n(&purge_settings.arming_bytes, __ATOMIC_RELAXED) ||
         __atomic_load_n(&purge_records[i].waiting, __ATOMIC_RELAXED);
}

// Runs heap h's pass (h is heap number i) when it is due; the caller holds
// h's lock.
void purge_when_due_locked(heap_state* h, unsigned i);
// The same without the lock held: the record and the clock say whether
// there is anything to do, and only then is h's lock taken.
[[gnu::cold]] void purge_when_due_unlocked(heap_state* h, unsigned i);
// Both only when a pass may be due.
inline void purge_when_due(heap_state* h, unsigned i) {
  if (purge_may_be_due(i)) [[unlikely]]
    purge_when_due_unlocked(h, i);
}

// The requests off the small cache and the releases that reach a heap
// count per thread, and every purge_check_interval-th looks at the
// records: a medium request served by the cache pays one thread-local
// decrement and test, and no shared word is read on its way; a heap whose
// record is armed reads the clock on a 64th of its slow paths.
constexpr uint32_t purge_check_interval = 64;
// Counts down to 0 from purge_check_interval (its value in a new thread).
extern __thread uint32_t purge_check_countdown __attribute__((tls_model("initial-exec"), visibility("hidden")));
[[gnu::always_inline]] inline bool purge_check_now() {
  if (--purge_check_countdown != 0) [[likely]]
    return false;
  purge_check_countdown = purge_check_interval;
  return true;
}
// The check of a request: the global heap's record and that of the
// thread's own heap.
[[gnu::noinline, gnu::cold]] void purge_check_requesting_heaps();
// The check of a release to heap h, number i, under its lock.
[[gnu::always_inline]] inline void purge_check_released_locked(heap_state* h, unsigned i) {
  if (purge_check_now()) [[unlikely]] {
    if (purge_may_be_due(i)) purge_when_due_locked(h, i);
  }
}

// Every page inside the free chunks of every heap the replacement uses
// goes back to the system (malloc_trim). Takes each heap's lock in turn;
// returns the bytes given back.
size_t purge_replacement_heaps();

// The delay in milliseconds; 0 turns the policy off. False when beyond
// longest_purge_delay_ms.
bool set_purge_delay(uint64_t ms);
// The delay in effect, for the report of the settings.
uint64_t purge_delay();
// KOMALLOC_PURGE_DELAY: null when applied, else what is wrong with it.
const char* set_purge_delay_setting(const char* value);

}  // namespace ko::dropin
