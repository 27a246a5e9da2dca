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
#include "dropin/dropin.h"

namespace ko::dropin {

namespace {

// Room given to a block that grows: an eighth of its new size.
constexpr size_t growth_headroom_shift = 3;
// A block shrunk by less than this part of it stays as it is.
constexpr size_t kept_slack_shift = 2;

void* move_block(void* mem, size_t usable, size_t n) {
  void* fresh = allocate(n);
  if (fresh == nullptr) return nullptr;
  memcpy(fresh, mem, usable < n ? usable : n);
  release(mem);
  return fresh;
}

// The resize proper: in place when the chunk or its successor has the room,
// else by moving.
void* resize_to(void* mem, size_t usable, size_t n) {
  if (is_mapped(chunk_of(mem))) return korealloc(mem, n);
  if (korealloc_in_place(mem, n) != nullptr) return mem;
  return move_block(mem, usable, n);
}

}  // namespace

void* reallocate(void* mem, size_t n) {
  // A block waiting in the thread's cache has been freed: resizing it is
  // what resizing a free chunk of the heap is.
  if (is_marked_cached(mem)) corruption_found();
  size_t usable = komalloc_usable_size(mem);
  if (usable == 0 || n >= max_request) return korealloc(mem, n);  // refused as the heap refuses it
  if (n <= usable) {
    if (usable - n <= usable >> kept_slack_shift) return mem;
    return resize_to(mem, usable, n);
  }
  size_t roomy = n + (n >> growth_headroom_shift);
  if (roomy < max_request) {
    int saved = errno;
    if (void* p = resize_to(mem, usable, roomy)) return p;
    errno = saved;
  }
  return resize_to(mem, usable, n);
}

}  // namespace ko::dropin
