// The per-thread cache's slow paths: switching a thread's cache on, refills
// on a miss, flushes when full, and emptying it at thread exit, in the
// child after fork and on demand.
//
// A thread's cache is switched on by its first miss or overflow. It needs a
// thread-specific key whose destructor empties the cache when the thread
// exits; without one (the process ran out of keys) the thread goes without
// a cache. The key, the fork handler and the setting are made once per
// process, by the first thread that needs them.
#include "dropin/thread_cache.h"

#include "resize/resize.h"
#include "core/platform.h"
#include "release/release.h"

#include <pthread.h>
#include <sys/auxv.h>

namespace ko::dropin {

__thread thread_cache tls_cache __attribute__((tls_model("initial-exec")));
uintptr_t cached_mark;

namespace {

pthread_once_t set_up_once = PTHREAD_ONCE_INIT;
pthread_key_t exit_key;
bool cache_enabled = false;  // written once, inside set_up_once

// Pops the first blocks of bin b, up to count of them, and releases them;
// the caller holds the heap's lock.
void release_from_bin(heap_state* h, thread_cache* tc, cache_bin* b, size_t size, unsigned count) {
  for (; count != 0 && b->head != nullptr; --count) {
    uintptr_t* w = cache_words(b->head);
    b->head = reinterpret_cast<void*>(w[0]);
    b->count--;
    tc->bytes -= size;
    w[1] = 0;
    release_block<false>(h, w);
  }
}

// Keeps the newest keep blocks of bin b and releases the rest.
void trim_bin(heap_state* h, thread_cache* tc, cache_bin* b, size_t size, unsigned keep) {
  if (b->count <= keep) return;
  if (keep == 0) {
    release_from_bin(h, tc, b, size, b->count);
    return;
  }
  uintptr_t* last_kept = cache_words(b->head);
  for (unsigned i = 1; i < keep; ++i) last_kept = cache_words(reinterpret_cast<void*>(last_kept[0]));
  cache_bin tail{reinterpret_cast<void*>(last_kept[0]), static_cast<uint16_t>(b->count - keep), 0, 0, 0};
  last_kept[0] = 0;
  b->count = static_cast<uint16_t>(keep);
  release_from_bin(h, tc, &tail, size, tail.count);
}

void empty_cache(thread_cache* tc) {
  if (tc->bytes == 0) return;
  heap_state* h = &_gm_;
  heap_lock_guard lock(h);
  for (unsigned i = cache_bin_index(min_chunk_size); i < cache_bin_count; ++i)
    trim_bin(h, tc, &tc->bins[i], size_t(i) << 4, 0);
}

void switch_off(thread_cache* tc) {
  empty_cache(tc);
  for (cache_bin& b : tc->bins) b.limit = 0;
  tc->state = cache_off;
}

// The thread-specific key's destructor: its thread is exiting. Frees made
// later in the thread's exit (by other destructors) go to the heap.
void thread_exits(void* value) { switch_off(static_cast<thread_cache*>(value)); }

// The child of fork has only the thread that forked; its cache goes back
// to the heap, which the child then starts with. The engine's own handler,
// registered before this one, has released the heap's lock by now.
void child_after_fork() {
  thread_cache* tc = &tls_cache;
  if (tc->state == cache_on) empty_cache(tc);
}

bool cache_setting() {
  const char* v = os_environment("KOMALLOC_THREAD_CACHE");
  return !(v != nullptr && v[0] == '0' && v[1] == '\0');
}

void set_up_process() {
  // The engine registers its fork handlers on its first use; ours must come
  // after them, so that ours runs in the child once the locks are free.
  ensure_params();
  if (!cache_setting()) return;
  uintptr_t mark = reinterpret_cast<uintptr_t>(&tls_cache) * 0x9E3779B97F4A7C15ull ^ mparams.magic;
  if (const auto* random = reinterpret_cast<const uintptr_t*>(getauxval(AT_RANDOM))) mark ^= random[1];
  cached_mark = mark | 1;  // never 0, the word of a block handed out from the cache
  if (pthread_key_create(&exit_key, thread_exits) != 0) return;
  if (pthread_atfork(nullptr, nullptr, child_after_fork) != 0) return;
  cache_enabled = true;
}

// Switches the calling thread's cache on; false when it stays off.
bool switch_on(thread_cache* tc) {
  if (tc->state != cache_unused) return false;
  tc->state = cache_starting;  // a request made from inside the calls below goes to the heap
  pthread_once(&set_up_once, set_up_process);
  if (!cache_enabled || pthread_setspecific(exit_key, tc) != 0) {
    tc->state = cache_off;
    return false;
  }
  for (unsigned i = cache_bin_index(min_chunk_size); i < cache_bin_count; ++i) {
    cache_bin& b = tc->bins[i];
    b.limit = cache_bin_limit(size_t(i) << 4);
    b.batch = 1;
  }
  tc->state = cache_on;
  return true;
}

}  // namespace

bool marked_block_is_cached(const void* mem) {
  size_t size = size_of(chunk_of(mem));
  if (size > largest_cached_chunk) return false;
  for (void* q = tls_cache.bins[cache_bin_index(size)].head; q != nullptr; q = reinterpret_cast<void*>(cache_words(q)[0]))
    if (q == mem) return true;
  return false;
}

void* allocate_on_cache_miss(size_t n) {
  thread_cache* tc = &tls_cache;
  if (tc->state != cache_on && !switch_on(tc)) return locked_allocate(&_gm_, n);
  size_t nb = chunk_size_for_request(n);
  cache_bin* b = &tc->bins[cache_bin_index(nb)];
  ensure_params();
  heap_state* h = &_gm_;
  acquire_heap_lock(h);
  void* mem = allocate_in_heap(h, n);
  if (mem != nullptr) {
    for (unsigned i = 1; i < b->batch; ++i) {
      // Never a mapped chunk, whatever the map threshold: the bin holds
      // ordinary chunks of size nb only.
      void* more = allocate_in_heap<false>(h, nb - chunk_overhead);
      if (more == nullptr) break;
      // A remainder too small to split off stays with the chunk, which then
      // belongs to the next bin up.
      size_t size = size_of(chunk_of(more));
      cache_bin* c = &tc->bins[cache_bin_index(size)];
      if (size > largest_cached_chunk || c->count >= c->limit) {
        release_block<false>(h, more);
        break;
      }
      cache_push(tc, c, more, size);
    }
  }
  release_heap_lock(h);
  // A bin that runs dry without any free in between serves a thread that
  // allocates what other threads free: it takes twice as many next time,
  // up to half its limit, so that such a thread takes the lock once per
  // many blocks. A bin that also receives frees takes one block at a time
  // again, and parks nothing it may not need.
  if (b->freed)
    b->batch = 1;
  else if (b->batch < b->limit / 2)
    b->batch = static_cast<uint16_t>(b->batch * 2);
  b->freed = 0;
  return mem;
}

void release_on_cache_full(void* mem, size_t size) {
  thread_cache* tc = &tls_cache;
  heap_state* h = &_gm_;
  if (tc->state != cache_on && !switch_on(tc)) {
    acquire_heap_lock(h);
    release_block<false>(h, mem);
    release_heap_lock(h);
    return;
  }
  // A second free of a cached block is caught before any block leaves the
  // cache, while it can still be found there.
  if (is_cached_here(mem)) corruption_found();
  cache_bin* b = &tc->bins[cache_bin_index(size)];
  if (b->count >= b->limit || tc->bytes >= cache_byte_limit) {
    heap_lock_guard lock(h);
    if (tc->bytes >= cache_byte_limit) {
      // The cache as a whole is full: every bin keeps half of what it holds.
      for (unsigned i = cache_bin_index(min_chunk_size); i < cache_bin_count; ++i) {
        cache_bin* c = &tc->bins[i];
        trim_bin(h, tc, c, size_t(i) << 4, c->count / 2);
      }
    }
    trim_bin(h, tc, b, size, b->limit / 2);
  }
  cache_push(tc, b, mem, size);
  b->freed = 1;
}

bool flush_thread_cache() {
  thread_cache* tc = &tls_cache;
  if (tc->bytes == 0) return false;
  empty_cache(tc);
  return true;
}

}  // namespace ko::dropin
