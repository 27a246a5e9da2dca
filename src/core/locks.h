// The global parameters' start-up, and the locks.
#pragma once

#include "core/heap_state.h"

namespace ko {

// ---------------------------------------------------------------------------
// Parameters

int init_mparams();
// Read on every growth and trim, without a lock: the tuning call may change
// it at any time, and each growth or trim decides once.
inline bool may_use_break() { return __atomic_load_n(&mparams.use_break, __ATOMIC_RELAXED) != 0; }
[[gnu::always_inline]] inline void ensure_params() {
  if (__atomic_load_n(&mparams.magic, __ATOMIC_ACQUIRE) == 0) [[unlikely]] init_mparams();
}

// ---------------------------------------------------------------------------
// Locks: a 32-bit spin word, taken by atomic exchange, released by a full
// fence and a store of 0.

int spin_acquire_lock(uint32_t* word);

[[gnu::always_inline]] inline void acquire_word(uint32_t* word) {
  if (__atomic_exchange_n(word, 1u, __ATOMIC_ACQUIRE) != 0) [[unlikely]] spin_acquire_lock(word);
}
[[gnu::always_inline]] inline void release_word(uint32_t* word) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
}
// A heap's flags are tested for use_lock before its lock is held, while a
// holder of the lock may change other bits of the same word (direct mapping
// switched, contiguous growth given up). Both sides therefore treat the word
// atomically: a whole-word load here, atomic bit changes below.
[[gnu::always_inline]] inline uint32_t heap_flags_unlocked(const heap_state* h) {
  return __atomic_load_n(&h->flags, __ATOMIC_RELAXED);
}
inline void set_heap_flags(heap_state* h, uint32_t bits) { __atomic_fetch_or(&h->flags, bits, __ATOMIC_RELAXED); }
inline void clear_heap_flags(heap_state* h, uint32_t bits) { __atomic_fetch_and(&h->flags, ~bits, __ATOMIC_RELAXED); }
[[gnu::always_inline]] inline void acquire_heap_lock(heap_state* h) {
  if (heap_flags_unlocked(h) & use_lock) acquire_word(&h->lock);
}
[[gnu::always_inline]] inline void release_heap_lock(heap_state* h) {
  if (heap_flags_unlocked(h) & use_lock) release_word(&h->lock);
}

// Holds a heap's lock for one scope.
struct heap_lock_guard {
  heap_state* h;
  explicit heap_lock_guard(heap_state* heap) : h(heap) { acquire_heap_lock(h); }
  ~heap_lock_guard() { release_heap_lock(h); }
  heap_lock_guard(const heap_lock_guard&) = delete;
  heap_lock_guard& operator=(const heap_lock_guard&) = delete;
};


}  // namespace ko
