// The drop-in layer: the C library's allocation functions, and C++'s
// operator new and delete, served by the global heap.
//
// Every entry point reaches the heap through the doors below (allocate and
// its zeroed, aligned and resizing forms, release, usable_size), so that
// whatever is later put in front of the heap (a per-thread cache) sits in
// one place. The doors are inline and add nothing to the global heap's own
// path: malloc costs what komalloc costs.
//
// Where the C library's contract differs from the global heap's, this layer
// keeps the C library's: a failed allocation sets errno to ENOMEM, and it is
// tried once more after a trim has given back what the heap holds unused.
#pragma once

#include "resize/resize.h"

#include "komalloc.h"

#include <cerrno>

namespace ko::dropin {

[[gnu::always_inline]] inline void* allocate(size_t n) { return locked_allocate(&_gm_, n); }

// Zeroed: a fresh mapping is zero already and is not written.
inline void* allocate_zeroed(size_t count, size_t size) { return kocalloc(count, size); }

// Any alignment; a power of two of at most 16 is every block's already.
inline void* allocate_aligned(size_t alignment, size_t n) {
  return alignment <= ko::alignment ? allocate(n) : komemalign(alignment, n);
}

// mem is not null; on failure mem is left as it was.
inline void* reallocate(void* mem, size_t n) { return korealloc(mem, n); }

[[gnu::always_inline]] inline void release(void* mem) {
  if (mem == nullptr) return;
  heap_state* h = &_gm_;
  acquire_heap_lock(h);
  release_block<false>(h, mem);
  release_heap_lock(h);
}

inline size_t usable_size(const void* mem) { return komalloc_usable_size(mem); }

// An allocation failed. When the request could be served at all (below
// max_request), everything the heap holds without use goes back to the
// system, free mapped segments included, and the attempt is made once more:
// after an out-of-memory episode the heap may keep whole empty segments
// until its next scan, and a large request would keep failing meanwhile.
// Returns the second attempt's block, or null with errno set to ENOMEM.
bool trim_for_retry(size_t request);

template <class Attempt>
[[gnu::noinline, gnu::cold]] void* retry_after_trim(size_t request, Attempt attempt) {
  if (trim_for_retry(request)) {
    if (void* mem = attempt()) return mem;
  }
  errno = ENOMEM;
  return nullptr;
}

// The short statistics report of malloc_stats and of the report at exit,
// written to file descriptor fd.
void print_statistics(int fd);

}  // namespace ko::dropin
