// realloc's policy: how much a block grows by, and when it is left as it is.
//
// A block that grows where it lies costs nothing; one that has to move is
// copied whole. A buffer grown a little at a time (a string being built, a
// vector without a capacity of its own) would be copied at almost every
// step once its neighbours are taken, which makes building it quadratic. So
// a block that grows gets an eighth more than asked, and a request that
// still fits in it, or shrinks it by less than a quarter, leaves it where
// and as it is: the steps that follow take no copy, and a buffer of n bytes
// has been copied about eight times its length, not n times. The cost is at
// most an eighth of a growing block, and a quarter of a block shrunk a
// little, left unused.
//
// A block that moves is allocated and released through the thread's cache
// like any other; a mapped block is remapped by the heap, which moves its
// pages without copying them.
#include "core/export.h"
#include "dropin/dropin.h"

namespace ko::dropin {

namespace {

// Room given to a block that grows: an eighth of its new size.
constexpr size_t growth_headroom_shift = 3;
// A block shrunk by less than this part of it stays as it is.
constexpr size_t kept_slack_shift = 2;

}  // namespace

KO_COMMON_PATH void* reallocate(void* mem, size_t n) {
  // A block waiting in a thread's cache has been freed: resizing it is
  // what resizing a free chunk of the heap is.
  if (is_marked_cached(mem)) corruption_found();
  // Most steps of a growing buffer still fit: the block's own header tells,
  // read without the lock as malloc_usable_size reads it (a chunk that
  // reads free gives 0 and goes on to the checks below).
  size_t usable = block_usable_size(mem);
  if (n <= usable && usable - n <= usable >> kept_slack_shift) return mem;
  heap_state* h = global_heap_for(mem);
  chunk* p = chunk_of(mem);
  size_t roomy = n + (n >> growth_headroom_shift);
  size_t first;
  chunk* q = nullptr;
  {
    // One hold of the lock checks the block, measures it and resizes it
    // where it lies (a mapped block by remapping, which may move it).
    heap_lock_guard lock(h);
    usable = usable_size_in_word(caller_chunk_check(h, p));
    first = n > usable && roomy < max_request ? roomy : n;
    int flags = is_mapped(p) ? remap_may_move : remap_in_place;
    // An arena keeps only blocks of sizes the caches serve: a block grown
    // past them moves to the global heap, which can give its memory back.
    if (h == &_gm_ || n <= largest_medium_request) {
      q = try_realloc_chunk(h, p, chunk_size_for_request(first), flags);
      if (q == nullptr && first != n) q = try_realloc_chunk(h, p, chunk_size_for_request(n), flags);
    }
  }
  if (q != nullptr) return block_of(q);
  // Moved: into a block with the headroom, else one of exactly n bytes;
  // allocated and released through the thread's cache like any other.
  void* fresh = nullptr;
  if (first != n) {
    int saved = errno;
    fresh = allocate(first);
    if (fresh == nullptr) errno = saved;
  }
  if (fresh == nullptr) fresh = allocate(n);
  if (fresh == nullptr) return nullptr;
  memcpy(fresh, mem, usable < n ? usable : n);
  release(mem);
  return fresh;
}

}  // namespace ko::dropin
