// The per-thread cache in front of the global heap.
//
// A block of a common size that a thread frees waits in that thread's cache,
// and the thread's next request of the same chunk size takes it back without
// any lock or atomic operation. A miss (the bin is empty) first looks for a
// chain of that size in the depot (dropin/depot.h), where full bins of other
// threads leave the older half of what they hold; only then does it take
// the global heap's lock, and move a batch of blocks under one hold of it.
// A block freed by another thread than the one that allocated it goes into
// the freeing thread's cache: there is only one heap, so any thread may
// hand it out.
//
// To the global heap a cached block is an ordinary chunk in use; the cache
// owns it. While cached, its first word links it to the next block of its
// bin and its second word holds cached_mark, so that a second free of the
// same block, or a realloc of it, is recognised: the mark alone may be a
// coincidence, so the bin is then searched, and a block found there ends the
// process as a free chunk would in the global heap. A block leaves the
// cache with its mark cleared.
//
// Bounded per bin (count) and per thread (bytes). Emptied when its thread
// exits, by malloc_trim, in the child after fork, and before a failed
// request is tried again. KOMALLOC_THREAD_CACHE=0 turns it off: every
// request and release then goes to the global heap exactly as komalloc and
// kofree do.
#pragma once

#include "core/heap_model.h"

#include <cstdint>

namespace ko::dropin {

// Chunk sizes up to this are cached, in one bin per chunk size.
constexpr size_t largest_cached_chunk = 2048;
constexpr size_t largest_cached_request = largest_cached_chunk - chunk_overhead;
// Bin i holds chunks of size 16 i; bins 0 and 1 stay empty, which spares
// the fast paths a subtraction.
constexpr unsigned cache_bin_count = largest_cached_chunk / alignment + 1;
// A thread's cache holds at most about this many chunk bytes.
constexpr size_t cache_byte_limit = size_t(256) * 1024;

inline unsigned cache_bin_index(size_t chunk_size) { return static_cast<unsigned>(chunk_size >> 4); }

// The most blocks of chunk size s that one bin holds: 16 KiB worth, at
// least 16 and at most 128 blocks.
constexpr uint16_t cache_bin_limit(size_t s) {
  size_t n = (size_t(16) * 1024) / s;
  return static_cast<uint16_t>(n < 16 ? 16 : n > 128 ? 128 : n);
}

struct cache_bin {
  void* head;      // most recently cached block; null when empty
  uint16_t count;  // blocks in the bin
  uint16_t limit;  // most blocks it holds; 0 while the thread's cache is not on
  uint16_t batch;  // blocks a refill takes from the global heap
  uint16_t freed;  // 1 when a block was freed into the bin since its last refill
};

// The states of a thread's cache. The fast paths do not look at it: a
// cache that is not on has empty bins and limits of 0, so every request and
// release falls through to the slow paths, which do.
enum cache_state : uint32_t {
  cache_unused = 0,  // the thread has not used the heap yet (the zero state)
  cache_starting,    // being switched on; requests meanwhile go to the heap
  cache_on,
  cache_off,         // turned off, or its thread is exiting
};

struct thread_cache {
  cache_bin bins[cache_bin_count];
  size_t bytes;  // chunk bytes of the cached blocks
  uint32_t state;
  uint32_t unused;
};
static_assert(sizeof(cache_bin) == 16);
static_assert(sizeof(thread_cache) == cache_bin_count * 16 + 16);

// Each thread's cache, zero (unused) when the thread starts.
extern __thread thread_cache tls_cache __attribute__((tls_model("initial-exec")));
// The second word of every cached block: random per process, so that live
// data carries it only by rare chance.
extern uintptr_t cached_mark;

// Slow paths (thread_cache.cpp).
[[gnu::noinline]] void* allocate_on_cache_miss(size_t n);
[[gnu::noinline]] void release_on_cache_full(void* mem, size_t size);
[[gnu::noinline, gnu::cold]] bool marked_block_is_cached(const void* mem);
// Gives every block of the calling thread's cache, and every chain of the
// depot, back to the global heap; true when there was any.
bool flush_thread_cache();
struct block_chain;
// Releases every block of a chain; the caller holds the heap's lock.
void release_chain(heap_state* h, block_chain c);

inline uintptr_t* cache_words(const void* mem) { return static_cast<uintptr_t*>(const_cast<void*>(mem)); }

// True when mem waits in the calling thread's cache (it has been freed).
inline bool is_cached_here(const void* mem) {
  return cache_words(mem)[1] == cached_mark && marked_block_is_cached(mem);
}

// A request of n bytes: from the thread's cache when its bin holds a block,
// otherwise from the global heap. A block handed out from the cache must
// still be an in-use chunk of its bin's size: anything else means a freed
// block was written to after its free, and its link cannot be trusted.
[[gnu::always_inline]] inline void* cache_allocate(size_t n) {
  size_t nb = chunk_size_for_request(n);
  thread_cache* tc = &tls_cache;
  cache_bin* b = &tc->bins[cache_bin_index(nb)];
  void* mem = b->head;
  if (mem == nullptr) [[unlikely]]
    return allocate_on_cache_miss(n);
  // Another thread may flip prev_in_use_bit of this header while it
  // frees the chunk before it (under the heap's lock); only the other bits
  // are compared.
  if ((chunk_of(mem)->size_word & ~prev_in_use_bit) != (nb | in_use_bit)) [[unlikely]]
    corruption_found();
  uintptr_t* w = cache_words(mem);
  b->head = reinterpret_cast<void*>(w[0]);
  b->count--;
  tc->bytes -= nb;
  w[1] = 0;
  return mem;
}

// Puts mem, a chunk of the given size, at the head of its bin.
[[gnu::always_inline]] inline void cache_push(thread_cache* tc, cache_bin* b, void* mem, size_t size) {
  uintptr_t* w = cache_words(mem);
  uintptr_t mark = cached_mark;  // read before the block's words are written, which might alias it
  w[0] = reinterpret_cast<uintptr_t>(b->head);
  w[1] = mark;
  b->head = mem;
  b->count++;
  tc->bytes += size;
}

// Release of an in-use chunk of the global heap of the given size, at most
// largest_cached_chunk: into the thread's cache while its bin and the cache
// have room (else release_on_cache_full makes room).
[[gnu::always_inline]] inline void cache_release(void* mem, size_t size) {
  thread_cache* tc = &tls_cache;
  cache_bin* b = &tc->bins[cache_bin_index(size)];
  // A block that carries the mark may be a second free: the slow path
  // searches for it. All roads off the fast path are tail calls, so that it
  // saves no registers.
  if (b->count >= b->limit || tc->bytes >= cache_byte_limit || cache_words(mem)[1] == cached_mark) [[unlikely]]
    return release_on_cache_full(mem, size);
  cache_push(tc, b, mem, size);
  b->freed = 1;
}

}  // namespace ko::dropin
