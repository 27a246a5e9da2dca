/* Separate heaps (mspaces).
 *
 * An mspace is an independent heap that lives inside the memory it manages:
 * memory the library maps (create_mspace) or a buffer of the caller's own
 * (create_mspace_with_base). It is used through the mspace_ functions and
 * destroyed as a whole. A heap created with locking may be shared by many
 * threads; one created without is for one thread at a time.
 */
#ifndef KOMALLOC_MSPACE_H
#define KOMALLOC_MSPACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* mspace;

/* Creation and destruction. */
mspace create_mspace(size_t capacity, int locked);
mspace create_mspace_with_base(void* base, size_t capacity, int locked);
size_t destroy_mspace(mspace msp);
int mspace_track_large_chunks(mspace msp, int enable);

/* Allocation and release. mspace_malloc_lockless takes no lock: the caller
 * holds the heap's lock or the heap has none. */
void* mspace_malloc(mspace msp, size_t bytes);
void* mspace_malloc_lockless(mspace msp, size_t bytes);
void mspace_free(mspace msp, void* block);
void* mspace_calloc(mspace msp, size_t count, size_t element_size);
void* mspace_realloc(mspace msp, void* block, size_t bytes);
void* mspace_realloc_in_place(mspace msp, void* block, size_t bytes);
void* mspace_memalign(mspace msp, size_t alignment, size_t bytes);
void** mspace_independent_calloc(mspace msp, size_t count, size_t element_size, void** blocks);
void** mspace_independent_comalloc(mspace msp, size_t count, const size_t* sizes, void** blocks);
size_t mspace_bulk_free(mspace msp, void** blocks, size_t count);

/* Giving memory back, tuning and queries. */
int mspace_trim(mspace msp, size_t pad);
int mspace_mallopt(int parameter, int value);
size_t mspace_footprint(mspace msp);
size_t mspace_max_footprint(mspace msp);
size_t mspace_footprint_limit(mspace msp);
size_t mspace_set_footprint_limit(mspace msp, size_t bytes);
size_t mspace_usable_size(const void* block);

#ifdef __cplusplus
}
#endif

#endif
