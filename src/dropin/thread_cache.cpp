// The per-thread cache's slow paths: switching a thread's cache on, refills
// on a miss, flushes when full, and emptying it at thread exit, in the
// child after fork and on demand.
//
// A thread's cache is switched on by its first miss or overflow. It needs a
// thread-specific key whose destructor empties the cache when the thread
// exits; without one (the process ran out of keys) the thread goes without
// a cache. The key, the fork handler and the setting are made once per
// process, by the first thread that needs them.
#include "core/export.h"
#include "dropin/thread_cache.h"

#include "dropin/depot.h"

#include "resize/resize.h"
#include "core/platform.h"
#include "release/release.h"

#include <cerrno>
#include <pthread.h>
#include <sys/auxv.h>

namespace ko::dropin {

__thread thread_cache tls_cache __attribute__((tls_model("initial-exec")));
cache_secrets cache_keys;

namespace {

pthread_once_t set_up_once = PTHREAD_ONCE_INIT;
pthread_key_t exit_key;
bool cache_enabled = false;  // written once, inside set_up_once
bool medium_enabled = false;  // likewise

// The chunk bytes counter of the bin at index i: the small or the medium.
size_t* bytes_of_bin(thread_cache* tc, unsigned i) { return i < cache_bin_count ? &tc->bytes : &tc->medium_bytes; }

// The caches that are on, linked through next_on and prev_on, so that the
// statistics report can add up what they hold. A cache is linked when it
// is switched on and unlinked when it is switched off, before its thread's
// memory goes away, under a lock of its own that is never held with any
// other lock: a reader holding it may read any linked cache's counters.
uint32_t caches_on_lock;
thread_cache* caches_on;

void link_cache_on(thread_cache* tc) {
  acquire_word(&caches_on_lock);
  tc->prev_on = nullptr;
  tc->next_on = caches_on;
  if (caches_on != nullptr) caches_on->prev_on = tc;
  caches_on = tc;
  release_word(&caches_on_lock);
}

void unlink_cache_on(thread_cache* tc) {
  acquire_word(&caches_on_lock);
  if (tc->prev_on != nullptr)
    tc->prev_on->next_on = tc->next_on;
  else if (caches_on == tc)
    caches_on = tc->next_on;
  if (tc->next_on != nullptr) tc->next_on->prev_on = tc->prev_on;
  tc->next_on = tc->prev_on = nullptr;
  release_word(&caches_on_lock);
}

// A 64-bit finaliser: every bit of the result depends on every bit of x.
uintptr_t mix_bits(uintptr_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Takes the blocks of bin b beyond its newest keep out of it, as a chain.
block_chain detach_oldest(thread_cache* tc, cache_bin* b, size_t size, unsigned keep) {
  block_chain c{nullptr, 0};
  if (b->count <= keep) return c;
  c.count = b->count - keep;
  if (keep == 0) {
    c.head = b->head;
    b->head = nullptr;
  } else {
    void* last_kept = b->head;
    for (unsigned i = 1; i < keep; ++i) last_kept = next_in_chain(last_kept);
    c.head = next_in_chain(last_kept);
    cache_words(last_kept)[0] = encode_link(last_kept, nullptr);
  }
  b->count = static_cast<uint16_t>(keep);
  subtract_cached_bytes(bytes_of_bin(tc, static_cast<unsigned>(b - tc->bins)), c.count * size);
  return c;
}

// Makes chain c, from the depot, the whole of empty bin b (of chunk size
// size).
void install_chain(thread_cache* tc, cache_bin* b, block_chain c, size_t size) {
  b->head = c.head;
  b->count = static_cast<uint16_t>(c.count);
  add_cached_bytes(bytes_of_bin(tc, static_cast<unsigned>(b - tc->bins)), c.count * size);
}

void empty_cache(thread_cache* tc) {
  if (tc->bytes == 0 && tc->medium_bytes == 0) return;
  returning_blocks back;
  for (unsigned i = cache_bin_index(min_chunk_size); i < cache_bin_count + medium_bin_count; ++i)
    back.add_chain(detach_oldest(tc, &tc->bins[i], bin_chunk_size(i), 0));
  back.release();
}

void switch_off(thread_cache* tc) {
  empty_cache(tc);
  for (cache_bin& b : tc->bins) b.limit = 0;
  if (tc->state == cache_on) unlink_cache_on(tc);
  tc->state = cache_off;
  cache_thread_ended();
}

// The thread-specific key's destructor: its thread is exiting. Frees made
// later in the thread's exit (by other destructors) go to the heap.
KO_COMMON_PATH void thread_exits(void* value) { switch_off(static_cast<thread_cache*>(value)); }

// The child of fork has only the thread that forked; its cache goes back
// to the heap, which the child then starts with. The engine's handler has
// released the heap's lock by now.
void child_after_fork() {
  depot_after_fork();
  thread_cache* tc = &tls_cache;
  // The other threads' caches are gone with their threads; the list may
  // have been caught halfway through a change, and its lock held.
  caches_on_lock = 0;
  caches_on = nullptr;
  if (tc->state == cache_on) {
    link_cache_on(tc);
    empty_cache(tc);
  }
}

// A switch of the environment: on unless it is exactly "0".
bool switch_setting(const char* name) {
  const char* v = os_environment(name);
  return !(v != nullptr && v[0] == '0' && v[1] == '\0');
}

KO_COMMON_PATH void set_up_process() {
  // Runs once per process, at its first small allocation. The cache's fork
  // handlers are added to the engine's before any depot lock is taken.
  ensure_params();
  // The kernel's random bytes for this process, mixed with what varies
  // between processes even without them (the addresses that are
  // randomised, the heap's magic); each secret a hash of all of it, so
  // that neither gives away the other or the bytes the C library takes
  // from the same source.
  uintptr_t seed = reinterpret_cast<uintptr_t>(&tls_cache) ^ mparams.magic ^ reinterpret_cast<uintptr_t>(&seed);
  uintptr_t r0 = 0, r1 = 0;
  // The kernel's 16 bytes lie at any alignment: copied, not loaded as words.
  if (const auto* random = reinterpret_cast<const char*>(getauxval(AT_RANDOM))) {
    __builtin_memcpy(&r0, random, sizeof r0);
    __builtin_memcpy(&r1, random + sizeof r0, sizeof r1);
  }
  uintptr_t mark = mix_bits(seed ^ r0 ^ mix_bits(r1));
  uintptr_t key = mix_bits(mark ^ r1 ^ 0x9E3779B97F4A7C15ull);
  __atomic_store_n(&cache_keys.link_key, key, __ATOMIC_RELAXED);
  __atomic_store_n(&cache_keys.mark, mark | 1, __ATOMIC_RELAXED);  // never 0, the word of a block handed out
  if (!switch_setting("KOMALLOC_THREAD_CACHE")) return;
  if (pthread_key_create(&exit_key, thread_exits) != 0) return;
  static constexpr fork_handler_set handlers = {depot_before_fork, depot_after_fork, child_after_fork};
  add_fork_handlers(&handlers);
  medium_enabled = switch_setting("KOMALLOC_MEDIUM_CACHE");
  cache_enabled = true;
}

// Switches the calling thread's cache on; false when it stays off.
KO_COMMON_PATH bool switch_on(thread_cache* tc) {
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
  tc->heap = heap_for_new_thread();
  tc->home_offset = home_offset_of(tc->heap);
  if (medium_enabled) {
    for (unsigned i = cache_bin_count; i < cache_bin_count + medium_bin_count; ++i)
      tc->bins[i].limit = medium_bin_limit(bin_chunk_size(i));
  }
  link_cache_on(tc);
  tc->state = cache_on;
  cache_thread_started();
  return true;
}

// A footprint limit set on the global heap (komalloc_set_footprint_limit)
// bounds the memory of the whole process's malloc: while one is set, the
// threads of arenas allocate from the global heap, under the limit, and
// their arenas only take back what they hold.
bool global_limit_set() { return __atomic_load_n(&_gm_.footprint_limit, __ATOMIC_RELAXED) != 0; }

// A request of n bytes, when the thread's heap is an arena that could not
// serve it (its share is used up): from the global heap, keeping errno.
[[gnu::noinline]] void* allocate_from_global_heap(size_t n) {
  int saved = errno;
  void* mem = locked_allocate(&_gm_, n);
  if (mem != nullptr) errno = saved;
  return mem;
}

// A request of n bytes from the thread's arena, or else the global heap.
[[gnu::noinline]] void* allocate_from_arena(heap_state* h, size_t n) {
  if (global_limit_set()) return locked_allocate(&_gm_, n);
  void* mem = locked_allocate<mapping::ordinary_only>(h, n);
  return mem != nullptr ? mem : allocate_from_global_heap(n);
}

// A medium request of n bytes whose class (of chunk size `size`) has no
// block cached: of its class size, from the thread's heap, while the
// medium cache is on. Out of line, so that a cached block is handed out
// without saving a register.
[[gnu::noinline]] KO_COMMON_PATH void* allocate_medium_from_heap(thread_cache* tc, cache_bin* b, size_t size, size_t n) {
  if (b->limit == 0) return locked_allocate(&_gm_, n);
  // What other threads free of this class, first: a chain from the depot.
  block_chain from_depot = depot_take(static_cast<unsigned>(b - tc->bins), size, tc);
  if (from_depot.head != nullptr) {
    install_chain(tc, b, from_depot, size);
    return allocate_medium(n);
  }
  if (tc->heap != &_gm_) return allocate_from_arena(tc->heap, size - chunk_overhead);
  return locked_allocate(&_gm_, size - chunk_overhead);
}

// A full medium bin whose class another thread lately wanted gives its
// older half to the depot (what the depot refuses goes back to the heaps);
// true when a block of the given size now fits.
[[gnu::noinline]] bool make_medium_room(thread_cache* tc, cache_bin* b, unsigned bin, size_t size) {
  if (!depot_wanted(bin, tc)) return false;
  block_chain older = detach_oldest(tc, b, size, b->count / 2);
  if (older.head != nullptr && !depot_put(bin, size, older, tc)) {
    release_to_heaps(older);
  }
  return b->count < b->limit && tc->medium_bytes + size <= medium_byte_limit;
}

// The largest batch a refill of each small bin takes: half the bin's
// limit and refill_byte_limit's worth, rounded down to a power of two, as
// batches double.
struct refill_batches {
  uint16_t most[cache_bin_count];
  constexpr refill_batches() : most() {
    for (unsigned i = 1; i < cache_bin_count; ++i) {
      size_t s = size_t(i) << 4;
      size_t half = cache_bin_limit(s) / 2u;
      size_t cap = refill_byte_limit / s < half ? refill_byte_limit / s : half;
      uint16_t b = 1;
      while (b * 2u <= cap) b = static_cast<uint16_t>(b * 2);
      most[i] = b;
    }
  }
};
constexpr refill_batches largest_batch;

// Takes the lock of heap h and allocates n bytes and, for a bin that asks
// for a batch, more blocks of the same chunk size into the cache: all of
// them cut from one chunk, so that a batch costs one search of the heap.
[[gnu::always_inline]] inline void* refill(heap_state* h, thread_cache* tc, cache_bin* b, size_t n) {
  size_t nb = chunk_size_for_request(n);
  unsigned k = b->batch;
  acquire_heap_lock(h);
  // Never a mapped chunk, whatever the map threshold: the bin holds
  // ordinary chunks of size nb only.
  void* mem = k > 1 ? allocate_in_heap<mapping::ordinary_only>(h, k * nb - chunk_overhead) : nullptr;
  if (mem == nullptr) {
    k = 1;
    mem = allocate_in_heap<mapping::ordinary_only>(h, n);
  }
  if (mem != nullptr && k > 1) {
    size_t left = size_of(chunk_of(mem));
    chunk* q = cut_in_use(chunk_of(mem), left, nb);
    left -= nb;
    for (unsigned i = 1; i + 1 < k; ++i) {
      chunk* next = cut_in_use(q, left, nb);
      left -= nb;
      cache_push(tc, b, block_of(q), nb);
      q = next;
    }
    // The last piece also holds what the heap left over, too small to be a
    // chunk of its own: it may belong to the next bin up, or to the heap.
    cache_bin* c = &tc->bins[cache_bin_index(left)];
    if (left <= largest_cached_chunk && c->count < c->limit)
      cache_push(tc, c, block_of(q), left);
    else
      release_block(h, block_of(q));
  }
  release_heap_lock(h);
  return mem;
}

// The refill from the thread's arena; from the global heap when the arena
// has no room left.
[[gnu::noinline]] void* refill_from_arena(thread_cache* tc, cache_bin* b, size_t n) {
  if (global_limit_set()) return refill(&_gm_, tc, b, n);
  void* mem = refill(tc->heap, tc, b, n);
  return mem != nullptr ? mem : allocate_from_global_heap(n);
}

}  // namespace

KO_COMMON_PATH void* allocate_medium(size_t n) {
  thread_cache* tc = &tls_cache;
  if (tc->state == cache_unused) switch_on(tc);
  medium_class c = class_of_medium(chunk_size_for_request(n));
  cache_bin* b = &tc->bins[c.bin];
  void* mem = b->head;
  if (mem == nullptr) return allocate_medium_from_heap(tc, b, c.size, n);
  // The checks of the small blocks' fast path: the block lies in the heap
  // and is still an in-use chunk of its class.
  cached_block_check(mem);
  if (!word_in_use_of_size(load_size_word(chunk_of(mem)), c.size)) corruption_found();
  b->head = decode_link(mem, cache_words(mem)[0]);
  b->count--;
  subtract_cached_bytes(&tc->medium_bytes, c.size);
  cache_words(mem)[1] = 0;
  return mem;
}

KO_COMMON_PATH bool cache_medium(void* mem, size_t size) {
  if (size <= largest_cached_chunk || size > largest_medium_chunk) return false;
  medium_class c = class_of_medium(size);
  if (c.size != size) return false;  // cut to another size: the heap's
  // A block that carries the cache's mark waits in a cache already. One
  // the cache takes passes the checks the heap's free makes first: the
  // chunk after it knows it in use.
  if (is_marked_cached(mem) || !(load_size_word(chunk_at(chunk_of(mem), size)) & prev_in_use_bit)) corruption_found();
  thread_cache* tc = &tls_cache;
  if (tc->state == cache_unused) switch_on(tc);
  cache_bin* b = &tc->bins[c.bin];
  if (b->count >= b->limit || tc->medium_bytes + size > medium_byte_limit) {
    if (b->limit == 0 || !depot_in_use() || !make_medium_room(tc, b, c.bin, size)) return false;
  }
  link_into_bin(b, mem);
  add_cached_bytes(&tc->medium_bytes, size);
  return true;
}

KO_COMMON_PATH void* allocate_on_cache_miss(size_t n) {
  thread_cache* tc = &tls_cache;
  if (tc->state != cache_on && !switch_on(tc)) return locked_allocate(&_gm_, n);
  size_t nb = chunk_size_for_request(n);
  cache_bin* b = &tc->bins[cache_bin_index(nb)];
  block_chain c = depot_take(cache_bin_index(nb), nb, tc);
  if (c.head != nullptr) {
    install_chain(tc, b, c, nb);
    return cache_allocate<allocate_on_cache_miss>(n);
  }
  ensure_params();
  // The global heap's road with its address known, as it was before arenas
  // existed; an arena's out of line.
  void* mem = tc->heap == &_gm_ ? refill(&_gm_, tc, b, n) : refill_from_arena(tc, b, n);
  // A bin that runs dry without any free in between serves a thread that
  // allocates what other threads free: it takes twice as many next time,
  // up to half its limit and refill_byte_limit, so that such a thread
  // takes the lock once per many blocks. A bin that also receives frees
  // takes one block at a time again, and parks nothing it may not need.
  if (b->freed)
    b->batch = 1;
  else if (b->batch < largest_batch.most[cache_bin_index(nb)])
    b->batch = static_cast<uint16_t>(b->batch * 2);
  b->freed = 0;
  return mem;
}

KO_COMMON_PATH void release_on_cache_full(void* mem, size_t size) {
  thread_cache* tc = &tls_cache;
  if (tc->state != cache_on && !switch_on(tc)) {
    heap_state* h = global_heap_for(mem);
    heap_lock_guard lock(h);
    release_block(h, mem);
    return;
  }
  // A second free of a cached block is caught before any block leaves the
  // cache.
  if (is_marked_cached(mem)) corruption_found();
  cache_bin* b = &tc->bins[cache_bin_index(size)];
  // The older half of a full bin goes to the depot, for a thread that
  // needs it, or else to the heaps; when the cache as a whole is full,
  // every bin gives up half of what it holds. What the depot does not take
  // goes back sorted by heap, under one hold of each heap's lock.
  returning_blocks back;
  bool refused = false;
  auto give_up = [&](unsigned i, unsigned keep) {
    block_chain older = detach_oldest(tc, &tc->bins[i], size_t(i) << 4, keep);
    if (older.head == nullptr || depot_put(i, size_t(i) << 4, older, tc)) return;
    back.add_chain(older);
    refused = true;
  };
  // When the cache as a whole is full, bins give up half of what they hold
  // in turn, from where the last sweep stopped, until a quarter of the
  // limit is free: a spread of sizes then costs a few bins' halves, not
  // half of every bin each time the limit is reached.
  if (tc->bytes >= cache_byte_limit) {
    const unsigned first = cache_bin_index(min_chunk_size);
    for (unsigned visited = first; visited < cache_bin_count && tc->bytes > cache_byte_limit / 4 * 3; ++visited) {
      unsigned i = tc->sweep;
      tc->sweep = i + 1 < cache_bin_count ? i + 1 : first;
      if (i < first) continue;
      give_up(i, tc->bins[i].count / 2);
    }
  }
  // A bin the cache-wide give-up just halved is not full any more.
  if (b->count >= b->limit) give_up(cache_bin_index(size), b->limit / 2);
  if (refused) back.release();
  cache_push(tc, b, mem, size);
  b->freed = 1;
}

// Each heap's blocks are linked through their first words, unmangled: they
// are no cache's any more, and only this thread sees the list until its
// blocks are released.
void release_to_heaps(block_chain c) {
  returning_blocks back;
  back.add_chain(c);
  back.release();
}

void returning_blocks::add(void* mem) {
  unsigned i = heap_index_of(mem);
  uintptr_t* w = cache_words(mem);
  w[0] = reinterpret_cast<uintptr_t>(heads_[i]);
  w[1] = 0;  // not to be taken for a cached block once merged into a larger chunk
  heads_[i] = mem;
}

void returning_blocks::add_chain(block_chain c) {
  if (c.head == nullptr) return;
  cached_block_check(c.head);
  if (heap_count() == 1) {
    if (chain_count_ == chain_room) release();
    chains_[chain_count_++] = c.head;
    return;
  }
  for (void* q = c.head; q != nullptr;) {
    void* next = next_in_chain(q);
    add(q);
    q = next;
  }
}

void returning_blocks::release() {
  if (chain_count_ != 0) {
    heap_state* h = &_gm_;
    heap_lock_guard lock(h);
    for (unsigned k = 0; k < chain_count_; ++k) {
      for (void* q = chains_[k]; q != nullptr;) {
        uintptr_t* w = cache_words(q);
        q = next_in_chain(w);
        w[1] = 0;  // not to be taken for a cached block once merged into a larger chunk
        release_block(h, w);
      }
    }
    chain_count_ = 0;
  }
  unsigned n = heap_count();
  for (unsigned i = 0; i < n; ++i) {
    if (heads_[i] == nullptr) continue;
    heap_state* h = heap_at(i);
    heap_lock_guard lock(h);
    for (void* q = heads_[i]; q != nullptr;) {
      void* next = reinterpret_cast<void*>(cache_words(q)[0]);
      release_block(h, q);
      q = next;
    }
    heads_[i] = nullptr;
  }
}

size_t bytes_in_thread_caches() {
  size_t total = 0;
  acquire_word(&caches_on_lock);
  for (thread_cache* tc = caches_on; tc != nullptr; tc = tc->next_on)
    total += __atomic_load_n(&tc->bytes, __ATOMIC_RELAXED) + __atomic_load_n(&tc->medium_bytes, __ATOMIC_RELAXED);
  release_word(&caches_on_lock);
  return total;
}

bool flush_thread_cache() {
  thread_cache* tc = &tls_cache;
  bool any = tc->bytes != 0 || tc->medium_bytes != 0;
  empty_cache(tc);
  return empty_depot() || any;
}

}  // namespace ko::dropin
