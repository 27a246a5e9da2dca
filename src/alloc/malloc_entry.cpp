// Allocation entry points: thin doors into allocate_in_heap that differ only
// in which heap they lock.
#include "alloc/allocate.h"
#include "core/export.h"

#include "komalloc.h"
#include "mspace.h"

using namespace ko;

KO_EXPORT void* komalloc(size_t n) {
  ensure_params();
  heap_state* h = &_gm_;
  acquire_heap_lock(h);
  void* mem = allocate_in_heap(h, n);
  release_heap_lock(h);
  return mem;
}

KO_EXPORT void* mspace_malloc(mspace msp, size_t n) {
  heap_state* h = heap_of(msp);
  acquire_heap_lock(h);
  void* mem = allocate_in_heap(h, n);
  release_heap_lock(h);
  return mem;
}

KO_EXPORT void* mspace_malloc_lockless(mspace msp, size_t n) { return allocate_in_heap(heap_of(msp), n); }
