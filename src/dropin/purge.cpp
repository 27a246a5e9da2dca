// The replacement's page purge: malloc_trim's full pass over every heap it
// uses, and the policy that hands back the pages of memory left free (see
// purge.h for the policy's shape).
//
// Its cost: a thread-local countdown on the requests off the small cache
// and on the releases that reach a heap (three instructions), the count of
// the bytes a release puts in a tree bin (three more, on those releases
// alone), a few loads on every 64th request or release, and nothing on the
// small cache's paths. Once a megabyte has been freed into a heap's tree
// bins, a cheap clock read (the vDSO's coarse clock, no system call) on
// that 64th, with the heap's lock taken only to arm the record or run a
// pass, and every half delay
// one walk over that heap's large free chunks under its lock, a few loads
// each, with one system call for each chunk that stayed free and unchanged
// since the walk before and none for a chunk released already (for the top
// and the spare, none but once every few seconds). A program
// whose free memory is reused at once leaves nothing waiting, and the
// passes stop.
#include "dropin/purge.h"

#include "core/platform.h"
#include "dropin/arenas.h"
#include "dropin/thread_cache.h"

namespace ko::dropin {

purge_record purge_records[max_arenas + 1];
__thread uint32_t purge_check_countdown __attribute__((tls_model("initial-exec"))) = purge_check_interval;
purge_setting purge_settings = {purge_threshold, default_purge_delay_ms};

namespace {

// Idle passes run so far, in any heap; and, per thread, the count when the
// thread last gave its cache back for them.
uint32_t purge_passes;
__thread uint32_t passes_seen __attribute__((tls_model("initial-exec")));

uint64_t current_delay() { return __atomic_load_n(&purge_settings.delay_ms, __ATOMIC_RELAXED); }

void disarm(purge_record* r) {
  __atomic_store_n(&r->armed, false, __ATOMIC_RELAXED);
  __atomic_store_n(&r->waiting, false, __ATOMIC_RELAXED);
}

void arm_at(purge_record* r, uint64_t now) {
  __atomic_store_n(&r->armed_at, now, __ATOMIC_RELAXED);
  __atomic_store_n(&r->armed, true, __ATOMIC_RELAXED);
}

// An armed record whose half delay has not passed since it was armed or
// ran its last pass.
bool still_waits(const purge_record* r, uint64_t now, uint64_t delay) {
  return now - __atomic_load_n(&r->armed_at, __ATOMIC_RELAXED) < delay / 2;
}

}  // namespace

void purge_when_due_locked(heap_state* h, unsigned i) {
  purge_record* r = &purge_records[i];
  uint64_t delay = current_delay();
  if (delay == 0) return disarm(r);
  uint64_t now = os_clock_ms();
  if (!r->armed) return arm_at(r, now);
  if (still_waits(r, now, delay)) return;
  bool recheck = now - r->in_place_at >= in_place_recheck_delays * delay;
  purge_result result = purge_free_pages(h, recheck ? purge_mode::idle : purge_mode::settled);
  if (recheck) r->in_place_at = now;
  __atomic_fetch_add(&purge_passes, 1, __ATOMIC_RELAXED);
  // Chunks seen for the first time are released by the next pass, if they
  // are still free and unchanged by then.
  if (result.waiting == 0) return disarm(r);
  arm_at(r, now);
  __atomic_store_n(&r->waiting, true, __ATOMIC_RELAXED);
}

// Most checks of an armed record come before its wait is over: those read
// the record and the clock and leave the lock alone. What they read may be
// a moment old; at worst a check takes the lock for nothing, or the pass
// comes one check later.
void purge_when_due_unlocked(heap_state* h, unsigned i) {
  const purge_record* r = &purge_records[i];
  uint64_t delay = current_delay();
  if (delay != 0 && __atomic_load_n(&r->armed, __ATOMIC_RELAXED) && still_waits(r, os_clock_ms(), delay)) return;
  heap_lock_guard lock(h);
  purge_when_due_locked(h, i);
}

// The global heap serves the larger requests, the thread's heap the
// medium ones.
void purge_check_requesting_heaps() {
  purge_when_due(&_gm_, 0);
  heap_state* own = tls_cache.heap;
  if (own != nullptr && own != &_gm_) purge_when_due(own, heap_index_of(own));
  // Passes ran twice or more since this thread last looked: the heaps have
  // held free memory for a delay at least while this thread went on with
  // light work. What its cache and the depot hold goes back too, so that
  // the purge can reach it; a thread that goes on working refills from its
  // heap. No heap's lock is held here.
  uint32_t passes = __atomic_load_n(&purge_passes, __ATOMIC_RELAXED);
  if (passes - passes_seen >= 2) {
    passes_seen = passes;
    flush_thread_cache();
  }
}

size_t purge_replacement_heaps() {
  ensure_params();
  size_t released = 0;
  for (unsigned i = 0, n = heap_count(); i < n; ++i) {
    heap_state* h = heap_at(i);
    heap_lock_guard lock(h);
    released += purge_free_pages(h, purge_mode::all).released;
    disarm(&purge_records[i]);
  }
  return released;
}

bool set_purge_delay(uint64_t ms) {
  if (ms > longest_purge_delay_ms) return false;
  __atomic_store_n(&purge_settings.delay_ms, ms, __ATOMIC_RELAXED);
  __atomic_store_n(&purge_settings.arming_bytes, ms == 0 ? ~size_t(0) : purge_threshold, __ATOMIC_RELAXED);
  if (ms == 0)
    for (purge_record& r : purge_records) __atomic_store_n(&r.waiting, false, __ATOMIC_RELAXED);
  return true;
}

uint64_t purge_delay() { return current_delay(); }

const char* set_purge_delay_setting(const char* value) {
  uint64_t ms = 0;
  const char* s = value;
  for (; *s >= '0' && *s <= '9' && ms <= longest_purge_delay_ms; ++s) ms = ms * 10 + static_cast<uint64_t>(*s - '0');
  if (s == value || *s != '\0' || !set_purge_delay(ms)) return "is not a number of milliseconds up to 3600000";
  return nullptr;
}

}  // namespace ko::dropin
