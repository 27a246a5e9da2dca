// Giving back the pages of the replacement's free memory: at once, for
// malloc_trim, and by a policy, for memory freed and left idle.
//
// The policy looks only at the global heap's own slow paths (a request
// above the small blocks' cache, a release that reaches the heap), with one
// load and one comparison while nothing is due; the cache's fast paths never
// see it. A burst of frees that places at least purge_threshold bytes in the
// heap's tree bins arms it; from then on those paths read a cheap clock,
// and every half delay an idle pass of the engine's purge (purge_free_pages)
// runs under the heap's lock: the first pass marks the free chunks it
// finds, the next hands back the pages of those that stayed free and
// unchanged in between. The passes go on while any chunk waits, and stop
// when none does.
#pragma once

#include "release/release.h"

#include <cstddef>
#include <cstdint>

namespace ko::dropin {

// The chunk bytes freed into the tree bins that arm the policy.
constexpr size_t purge_threshold = size_t(1) << 20;
// The delay by default: about a second from a burst of frees to the pages
// leaving the process, given some work on the heap's slow paths meanwhile.
constexpr uint64_t default_purge_delay_ms = 1000;
// The longest delay a setting may ask for: an hour.
constexpr uint64_t longest_purge_delay_ms = uint64_t(3600) * 1000;

// True while the policy is on and frees or waiting chunks may make a pass
// due. Read without the lock: one or two whole-word loads.
extern size_t purge_arming_bytes;  // purge_threshold, or all ones when off
extern bool purge_passes_waiting;
[[gnu::always_inline]] inline bool purge_may_be_due() {
  return __atomic_load_n(&global_freed_to_bins, __ATOMIC_RELAXED) >= __atomic_load_n(&purge_arming_bytes, __ATOMIC_RELAXED) ||
         __atomic_load_n(&purge_passes_waiting, __ATOMIC_RELAXED);
}

// Runs the policy's pass when it is due; the caller holds the global
// heap's lock, and has seen purge_may_be_due.
void purge_when_due_locked();
// The same, taking the lock itself only when a pass is due.
void purge_when_due();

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
