// The drop-in layer: the C library's allocation functions, and C++'s
// operator new and delete, served by the global heap.
//
// Every entry point reaches the heap through the doors below (allocate and
// its zeroed, aligned and resizing forms, release, usable_size). Requests
// and releases of small chunks go through the calling thread's cache
// (dropin/thread_cache.h); everything else goes to the global heap as
// komalloc and kofree would.
//
// Where the C library's contract differs from the global heap's, this layer
// keeps the C library's: a failed allocation sets errno to ENOMEM, and it is
// tried once more after a trim has given back what the heap holds unused.
// A request that no chunk can satisfy (one of max_request bytes or more, a
// count times a size that overflows, an alignment that is no power of two)
// is refused at the door, before any lock is taken or cache flushed.
//
// The layer reaches the engine through its internal doors only, never
// through an exported function: one road into the engine, one hold of the
// heap's lock per step.
#pragma once

#include "dropin/thread_cache.h"
#include "heaps/tuning.h"
#include "resize/resize.h"

#include <cerrno>
#include <cstring>

namespace ko::dropin {

// The thresholds and the growth unit (thresholds.cpp). A mapped block of
// the given chunk size is about to be freed, under h's lock: the map
// threshold may rise above it, and the trim threshold with it. A block of
// heap h of at least smallest_large_block is about to be freed, under h's
// lock: the trim threshold may rise. Once the program sets a threshold
// itself, they stay fixed.
void mapped_block_freed(heap_state* h, size_t size);
constexpr size_t smallest_large_block = size_t(256) << 10;
void large_block_freed(heap_state* h, size_t size);
void keep_thresholds_fixed();
// True while they still follow the mapped blocks freed.
bool thresholds_follow_mapped_blocks();
// The program set the growth unit: the start-up default leaves it alone.
void keep_growth_unit();
// The thresholds as the engine set them up, and the growth unit of a
// process's malloc: at start-up, before the settings.
void set_up_heap_policy();

// The global heap's own roads, out of line so that the cache's fast paths
// stay short and save no registers: a request of more than the cache
// holds, and the release of a block that does not go into the cache.
[[gnu::noinline]] void* allocate_from_heap(size_t n);
[[gnu::noinline]] void release_to_heap(void* mem);

// A request refused at the door.
[[gnu::cold]] inline void* refused() {
  errno = ENOMEM;
  return nullptr;
}

[[gnu::always_inline]] inline void* allocate(size_t n) {
  if (n <= largest_cached_request) [[likely]]
    return cache_allocate<allocate_on_cache_miss>(n);
  return allocate_from_heap(n);
}

// Zeroed: a fresh mapping is zero already and is not written. The caller
// has checked that count * size does not overflow.
inline void* allocate_zeroed(size_t count, size_t size) {
  size_t bytes = count * size;
  if (bytes <= largest_cached_request) {
    void* mem = cache_allocate<allocate_on_cache_miss>(bytes);
    if (mem != nullptr) memset(mem, 0, bytes);
    return mem;
  }
  return zeroed_allocate(&_gm_, count, size);
}

// Any power of two; one of at most 16 is every block's alignment already.
inline void* allocate_aligned(size_t alignment, size_t n) {
  return alignment <= ko::alignment ? allocate(n) : internal_memalign(&_gm_, alignment, n);
}

// mem is not null; on failure mem is left as it was (realloc.cpp).
void* reallocate(void* mem, size_t n);

// True when w, a block's size word, reads as an ordinary in-use chunk of a
// size the cache holds.
constexpr bool cacheable_word(size_t w) { return word_in_use_between(w, min_chunk_size, largest_cached_chunk); }

// A block the caller hands back must be an in-use chunk of the heap, as
// kofree requires (release_to_heap and cache_release check it); small
// ordinary chunks then wait in the thread's cache.
[[gnu::always_inline]] inline void release(void* mem) {
  if (mem == nullptr) return;
  size_t w = load_size_word(chunk_of(mem));
  if (cacheable_word(w)) [[likely]]
    return cache_release(mem, size_in_word(w));
  release_to_heap(mem);
}

// A block in the thread's cache is free: 0, as for a free chunk.
inline size_t usable_size(const void* mem) {
  if (mem != nullptr && is_marked_cached(mem)) return 0;
  return block_usable_size(mem);
}

// An allocation that passed the door failed. Everything the heap holds
// without use goes back to the system, free mapped segments included, and
// the attempt is made once more: after an out-of-memory episode the heap
// may keep whole empty segments until its next scan, and a large request
// would keep failing meanwhile. Returns the second attempt's block, or null
// with errno set to ENOMEM.
bool trim_for_retry();

template <class Attempt>
[[gnu::noinline, gnu::cold]] void* retry_after_trim(Attempt attempt) {
  if (trim_for_retry()) {
    if (void* mem = attempt()) return mem;
  }
  return refused();
}

// The short statistics report of malloc_stats and of the report at exit,
// written to file descriptor fd (mallinfo.cpp).
void print_statistics(int fd);
// The report's first line, naming the process, with what it reports, and
// the settings in effect, one a line (settings.cpp).
void print_process_line(int fd, const char* what);
void print_settings(int fd);

}  // namespace ko::dropin
