// Allocation entry points: thin doors into allocate_in_heap that differ only
// in which heap they lock (an mspace is set up when created, so the
// parameters' start-up check costs it nothing).
#include "alloc/allocate.h"
#include "core/export.h"

#include "komalloc.h"
#include "mspace.h"

using namespace ko;

KO_EXPORT void* komalloc(size_t n) { return locked_allocate(&_gm_, n); }

KO_EXPORT void* mspace_malloc(mspace msp, size_t n) { return locked_allocate(heap_of(msp), n); }

KO_EXPORT void* mspace_malloc_lockless(mspace msp, size_t n) { return allocate_in_heap(heap_of(msp), n); }
