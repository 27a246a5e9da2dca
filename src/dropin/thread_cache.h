// The per-thread cache in front of the heaps (the global heap and the
// arenas, dropin/arenas.h).
//
// A block of a common size that a thread frees waits in that thread's cache,
// and the thread's next request of the same chunk size takes it back without
// any lock or atomic operation. A miss (the bin is empty) first looks for a
// chain of that size in the depot (dropin/depot.h), where full bins of other
// threads leave the older half of what they hold; only then does it take
// the lock of the thread's heap, and move a batch of blocks under one hold
// of it. A block freed by another thread than the one that allocated it
// goes into the freeing thread's cache, and any thread may hand it out: a
// block goes back to the heap it came from only when a cache gives it up.
//
// To its heap a cached block is an ordinary chunk in use; the cache
// owns it. While cached, its first word links it to the next block of its
// bin and its second word holds the cache's mark, so that a second free of
// the same block, or a realloc of it, is recognised: a block handed out by
// the cache has its mark cleared, and a block released by the cache to the
// heap too, so a mark in a block being freed means it waits in a cache (this
// thread's, another's or the depot's), or that the program copied it there
// out of a freed block. Either way the block is not the program's to free,
// and the process ends as a free chunk freed again would end it.
//
// A freed block's words are the first a use after free overwrites, so no
// link is trusted as it lies:
// - a link is stored mangled, mixed with a random per-process key and with
//   its own address, so that a value written over it does not decode to an
//   address the writer chose without knowing the key;
// - a block is 16-aligned and inside the span of the global heap's memory
//   or the arenas' span before its header or its link is read;
// - a block handed out still has the header of an in-use chunk of its
//   bin's size.
// Each failure ends the process.
//
// Bounded per bin (count) and per thread (bytes). Emptied when its thread
// exits, by malloc_trim, in the child after fork, and before a failed
// request is tried again. KOMALLOC_THREAD_CACHE=0 turns it off: every
// request and release then goes to the global heap exactly as komalloc and
// kofree do.
#pragma once

#include "core/heap_model.h"
#include "dropin/arenas.h"

#include <cstdint>

namespace ko::dropin {

// Chunk sizes up to this are cached, in one bin per chunk size.
constexpr size_t largest_cached_chunk = 2048;
constexpr size_t largest_cached_request = largest_cached_chunk - chunk_overhead;
// Bin i holds chunks of size 16 i; bins 0 and 1 stay empty, which spares
// the fast paths a subtraction.
constexpr unsigned cache_bin_count = largest_cached_chunk / alignment + 1;
// A thread's cache holds at most about this many chunk bytes of them.
constexpr size_t cache_byte_limit = size_t(512) * 1024;

inline unsigned cache_bin_index(size_t chunk_size) { return static_cast<unsigned>(chunk_size >> 4); }

// Medium blocks, above largest_cached_chunk and up to largest_medium_chunk,
// are cached too, off the small blocks' fast paths, in classes: a request
// of a medium size is rounded up to its class (an eighth of its power of
// two: 2304, 2560, 2816, ..., 4096, 4608, ...), so that one cached block
// serves every request of its class, at a cost of at most an eighth of the
// block.
// A freed medium block whose chunk is exactly a class size (all that came
// from a class request; not one cut by an aligned allocation or a resize)
// waits in its class's bin, after the small bins.
constexpr size_t largest_medium_chunk = size_t(64) * 1024;
constexpr size_t largest_medium_request = largest_medium_chunk - chunk_overhead;
constexpr unsigned class_shift = 3;  // 2^3 classes per doubling
constexpr unsigned classes_per_doubling = 1u << class_shift;
constexpr unsigned medium_bin_count = 5 * classes_per_doubling;  // 2 KiB to 64 KiB: five doublings
// A thread's cache holds at most this many chunk bytes of medium blocks.
constexpr size_t medium_byte_limit = size_t(512) << 10;

// The class of medium chunk size s (above largest_cached_chunk, at most
// largest_medium_chunk): s rounded up to an eighth of the power of two
// below it, and the index of the class's bin.
struct medium_class {
  size_t size;
  unsigned bin;
};
inline medium_class class_of_medium(size_t s) {
  unsigned j = 63u - static_cast<unsigned>(__builtin_clzll(s - 1));  // 2^j < s <= 2^(j+1)
  unsigned k = static_cast<unsigned>((s - 1) >> (j - class_shift));  // classes_per_doubling to twice it, less 1
  return {size_t(k + 1) << (j - class_shift),
          cache_bin_count + (j - 11) * classes_per_doubling + (k - classes_per_doubling)};
}
// The chunk size of the blocks bin i holds.
inline size_t bin_chunk_size(unsigned i) {
  if (i < cache_bin_count) return size_t(i) << 4;
  unsigned m = i - cache_bin_count;
  return size_t(m % classes_per_doubling + classes_per_doubling + 1) << (m / classes_per_doubling + 11 - class_shift);
}

// The most blocks of chunk size s that one bin holds: 16 KiB worth, at
// least 16 and at most 128 blocks.
constexpr uint16_t cache_bin_limit(size_t s) {
  size_t n = (size_t(16) * 1024) / s;
  return static_cast<uint16_t>(n < 16 ? 16 : n > 128 ? 128 : n);
}

// The most blocks of medium class size s that one bin holds: 128 KiB
// worth, at least 2 and at most 16.
constexpr uint16_t medium_bin_limit(size_t s) {
  size_t n = (size_t(128) * 1024) / s;
  return static_cast<uint16_t>(n < 2 ? 2 : n > 16 ? 16 : n);
}

// The most chunk bytes one refill of a bin takes from the heap (a batch,
// thread_cache.cpp). A batch is cut from one free chunk: one this small
// fits more of the gaps that the blocks other threads' caches give back
// leave in the heap, where a larger one would grow the heap instead.
constexpr size_t refill_byte_limit = 8192;

struct cache_bin {
  void* head;      // most recently cached block; null when empty
  uint16_t count;  // blocks in the bin
  uint16_t limit;  // most blocks it holds; 0 while the thread's cache is not on
  uint16_t batch;  // blocks a refill takes from the heap
  uint8_t freed;   // 1 when a block was freed into the bin since its last refill
  uint8_t unused;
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
  cache_bin bins[cache_bin_count + medium_bin_count];
  size_t bytes;         // chunk bytes of the cached small blocks
  size_t medium_bytes;  // and of the medium ones
  uint32_t state;
  // The span of the thread's own heap, where most of the blocks its cache
  // hands out and takes back lie: the distance from the global heap's span
  // record to that heap's (0, the zero state, for the global heap itself;
  // dropin/arenas.h keeps the arenas').
  int32_t home_offset;
  // The neighbours in the list of caches that are on, which the statistics
  // report reads (thread_cache.cpp).
  thread_cache* next_on;
  thread_cache* prev_on;
  heap_state* heap;  // where its misses go (dropin/arenas.h); null until it is on
  uint32_t sweep;    // the small bin the next cache-wide give-up starts from
  uint32_t unused;
};
static_assert(sizeof(cache_bin) == alignment);
static_assert(sizeof(thread_cache) == (cache_bin_count + medium_bin_count) * 16 + 56);

// A cache's byte counters are written by its own thread only, and read by
// the statistics report from any thread. Each change is one whole-word
// store, so that the report never reads half of one: on x86-64 the add or
// subtract in memory the plain code compiles to (one instruction, whose
// store is a single aligned write), as inline assembly, since no compiler
// fuses an atomic load and store into one; elsewhere, and under
// ThreadSanitizer (which must see the store), a relaxed atomic store. The
// owning thread reads its counters plainly.
[[gnu::always_inline]] inline void add_cached_bytes(size_t* counter, size_t n) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  asm("addq %1, %0" : "+m"(*counter) : "er"(n) : "cc");
#else
  __atomic_store_n(counter, *counter + n, __ATOMIC_RELAXED);
#endif
}
[[gnu::always_inline]] inline void subtract_cached_bytes(size_t* counter, size_t n) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  asm("subq %1, %0" : "+m"(*counter) : "er"(n) : "cc");
#else
  __atomic_store_n(counter, *counter - n, __ATOMIC_RELAXED);
#endif
}

// The bin of chunk size s: bins are as large as the unit of chunk sizes, so
// a chunk size is its bin's offset.
[[gnu::always_inline]] inline cache_bin* bin_for(thread_cache* tc, size_t s) {
  return reinterpret_cast<cache_bin*>(reinterpret_cast<char*>(tc->bins) + s);
}

// Each thread's cache, zero (unused) when the thread starts.
extern __thread thread_cache tls_cache __attribute__((tls_model("initial-exec")));

// The cache's per-process secrets, set once before any thread's cache is
// switched on, and read on every cached request and release: on a line of
// their own that nothing writes afterwards.
struct alignas(64) cache_secrets {
  // The second word of every cached block: random, never 0, so that live
  // data carries it only by rare chance.
  uintptr_t mark;
  // Mixed into every stored link.
  uintptr_t link_key;
};
extern cache_secrets cache_keys;

// A link to next, stored at the block `at` (its first word): mangled with
// the key and with its own address. A null link is stored mangled too.
inline uintptr_t encode_link(const void* at, const void* next) {
  return reinterpret_cast<uintptr_t>(next) ^ reinterpret_cast<uintptr_t>(at) ^ cache_keys.link_key;
}
inline void* decode_link(const void* at, uintptr_t stored) {
  return reinterpret_cast<void*>(stored ^ reinterpret_cast<uintptr_t>(at) ^ cache_keys.link_key);
}

// True when mem is 16-aligned and lies inside the global heap's span or
// the arenas' span, where every ordinary chunk the replacement hands out
// lies.
[[gnu::always_inline]] inline bool in_served_range(const void* mem) { return in_heap_range(mem) || in_arena_span(mem); }

// A cached block must be 16-aligned and lie where the heaps' chunks lie
// before the cache reads its header or its link: a link that decodes
// anywhere else was written over.
[[gnu::always_inline]] inline void cached_block_check(const void* mem) {
  if (!in_served_range(mem)) [[unlikely]]
    corruption_found();
}

// True when mem is 16-aligned and lies in the span of the thread's own
// heap, tested as in_heap_range tests the global heap's.
[[gnu::always_inline]] inline bool in_home_range(const thread_cache* tc, const void* mem) {
  const auto* r = reinterpret_cast<const heap_range*>(reinterpret_cast<const char*>(&global_heap_range) + tc->home_offset);
  return in_range(*r, mem);
}

// The check of a block on the fast paths: the thread's own heap first,
// then every heap.
[[gnu::always_inline]] inline void fast_block_check(const thread_cache* tc, const void* mem) {
  if (!in_home_range(tc, mem) && !in_served_range(mem)) [[unlikely]]
    corruption_found();
}

// The block after mem in a chain: its link checked and decoded; null at the
// end of the chain.
inline void* next_in_chain(const void* mem) {
  void* next = decode_link(mem, static_cast<const uintptr_t*>(mem)[0]);
  if (next != nullptr) cached_block_check(next);
  return next;
}

// Slow paths (thread_cache.cpp). A miss returns null on failure; malloc's
// own miss also retries after a trim and sets errno (malloc_family.cpp),
// so that malloc's fast path ends in tail calls only and saves no
// registers.
[[gnu::noinline]] void* allocate_on_cache_miss(size_t n);
[[gnu::noinline]] void release_on_cache_full(void* mem, size_t size);
// Gives every block of the calling thread's cache, and every chain of the
// depot, back to their heaps; true when there was any.
bool flush_thread_cache();

struct block_chain;
// Gives every block of chain c back to the heap it came from.
void release_to_heaps(block_chain c);
// Chunk bytes waiting in the caches of all threads whose cache is on, read
// without stopping them: each counter as it was at some moment.
size_t bytes_in_thread_caches();

// Blocks on their way back to the heaps they came from, sorted by heap, so
// that each heap's lock is taken once for all of its blocks however the
// blocks were mixed. A block added is the caller's no more; release() gives
// every block back.
//
// Without arenas every block is the global heap's: the chains are then kept
// as they are and walked once, under one hold of its lock.
class returning_blocks {
 public:
  void add(void* mem);
  // Every block of a chain, its links checked as they are followed.
  void add_chain(block_chain c);
  void release();

 private:
  static constexpr unsigned chain_room = cache_bin_count + medium_bin_count;
  void* heads_[max_arenas + 1] = {};
  void* chains_[chain_room];
  unsigned chain_count_ = 0;
};

inline uintptr_t* cache_words(const void* mem) { return static_cast<uintptr_t*>(const_cast<void*>(mem)); }

// True when mem carries the mark of a cached block: it has been freed. Only
// once the secrets are set (the mark is 0 until then, when no block can be
// cached); the fast release path, which sends a block carrying 0 to the
// slow path at worst, compares without this test.
inline bool is_marked_cached(const void* mem) {
  uintptr_t mark = __atomic_load_n(&cache_keys.mark, __ATOMIC_RELAXED);
  return cache_words(mem)[1] == mark && mark != 0;
}

// A request of n bytes, at most largest_cached_request: from the thread's
// cache when its bin holds a block, otherwise by `miss`. A block handed out
// from the cache must lie in the heap and still be an in-use chunk of its
// bin's size: anything else means a freed block was written to after its
// free, and its link cannot be trusted.
template <void* (*miss)(size_t)>
[[gnu::always_inline]] inline void* cache_allocate(size_t n) {
  size_t nb = chunk_size_for_request(n);
  thread_cache* tc = &tls_cache;
  cache_bin* b = bin_for(tc, nb);
  void* mem = b->head;
  if (mem == nullptr) [[unlikely]]
    return miss(n);
  fast_block_check(tc, mem);
  // Another thread may flip prev_in_use_bit of this header while it
  // frees the chunk before it (under the heap's lock); only the other bits
  // are compared.
  if (!word_in_use_of_size(load_size_word(chunk_of(mem)), nb)) [[unlikely]]
    corruption_found();
  uintptr_t* w = cache_words(mem);
  b->head = decode_link(mem, w[0]);
  b->count--;
  subtract_cached_bytes(&tc->bytes, nb);
  w[1] = 0;
  return mem;
}

// Puts mem at the head of bin b.
[[gnu::always_inline]] inline void link_into_bin(cache_bin* b, void* mem) {
  uintptr_t* w = cache_words(mem);
  uintptr_t mark = cache_keys.mark;  // read before the block's words are written, which might alias it
  w[0] = encode_link(mem, b->head);
  w[1] = mark;
  b->head = mem;
  b->count++;
}

// Puts mem, a small chunk of the given size, at the head of its bin.
[[gnu::always_inline]] inline void cache_push(thread_cache* tc, cache_bin* b, void* mem, size_t size) {
  link_into_bin(b, mem);
  add_cached_bytes(&tc->bytes, size);
}

// The medium cache (thread_cache.cpp), off the fast paths: a block for a
// medium request of n bytes, from its class's bin or else from the heap,
// of its class size while the medium cache is on; and the release of a
// block of the heap's span, true when the cache took it (a medium block of
// a class size, with room in its bin).
void* allocate_medium(size_t n);
bool cache_medium(void* mem, size_t size);

// Release of a block whose header reads as an ordinary in-use chunk of the
// given size, at least min_chunk_size and at most largest_cached_chunk:
// into the thread's cache while its bin and the cache have room (else
// release_on_cache_full makes room). The block passes the checks the
// heap's own free makes before it would write anything: such a chunk lies
// inside the heap's span (an address outside it, on a stack or in a
// program's data, is no chunk of the heap), and the chunk after it knows it
// in use (an interior pointer, a forged header or a block freed twice
// after it merged in the heap rarely has such a successor).
[[gnu::always_inline]] inline void cache_release(void* mem, size_t size) {
  thread_cache* tc = &tls_cache;
  fast_block_check(tc, mem);
  if (!(load_size_word(chunk_at(chunk_of(mem), size)) & prev_in_use_bit)) [[unlikely]]
    corruption_found();
  cache_bin* b = bin_for(tc, size);
  // A block that carries the mark is freed again: the slow path ends the
  // process. All roads off the fast path are tail calls.
  if (b->count >= b->limit || tc->bytes >= cache_byte_limit || cache_words(mem)[1] == cache_keys.mark) [[unlikely]]
    return release_on_cache_full(mem, size);
  cache_push(tc, b, mem, size);
  b->freed = 1;
}

}  // namespace ko::dropin
