// The global parameters' start-up, and the locks.
#pragma once

#include "core/heap_state.h"

#include <sys/single_threaded.h>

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
// Fork handlers. A child of fork runs only the thread that forked, and a lock
// that another thread held at that moment would stay held in the child for
// good. While the process has a single thread, no other thread can hold one,
// and no handler is needed. So the handlers are registered by the first lock
// taken once the process has had a second thread: the C library clears
// __libc_single_threaded before it creates one, and never sets it again. A
// lock held at a fork of a process with threads was therefore taken after
// the registration. A program that never starts a thread never registers
// them, and never runs the C library's code for it.

// The registration's state: none, in flight (the registering process's id
// in the bits above), registered, or refused by the C library (not tried
// again: a thread that holds a lock must never wait for a registration).
enum : uint64_t { fork_handlers_none = 0, fork_handlers_in_flight = 1, fork_handlers_registered = 2, fork_handlers_refused = 3 };
extern uint64_t fork_handlers;
void register_fork_handlers();
[[gnu::always_inline]] inline void ensure_fork_handlers() {
  if (!__libc_single_threaded && (__atomic_load_n(&fork_handlers, __ATOMIC_ACQUIRE) & fork_handlers_registered) == 0)
      [[unlikely]]
    register_fork_handlers();
}

// The handlers of a layer above the engine (the replacement's), run inside
// the engine's own: prepare before the engine takes its locks, parent and
// child after it has released them. Added once, before the layer takes any
// lock of its own.
struct fork_handler_set {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};
void add_fork_handlers(const fork_handler_set* set);

// ---------------------------------------------------------------------------
// Locks: a 32-bit spin word, taken by atomic exchange, released by a full
// fence and a store of 0.

int spin_acquire_lock(uint32_t* word);

[[gnu::always_inline]] inline void acquire_word(uint32_t* word) {
  ensure_fork_handlers();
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
