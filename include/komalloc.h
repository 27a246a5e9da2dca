/* komalloc: the process-wide heap.
 *
 * Every function here works on one heap shared by the whole process. All of
 * them are safe to call from any number of threads at once. Blocks are
 * 16-byte aligned unless an alignment is asked for.
 */
#ifndef KOMALLOC_H
#define KOMALLOC_H

#include <stddef.h>

/* The version of this header. The major number changes with a change that
 * breaks programs built against an earlier version (it is the number in the
 * shared libraries' sonames, libkomalloc.so.0), the minor one when functions
 * are added, the patch number for fixes alone. */
#define KOMALLOC_VERSION_MAJOR 0
#define KOMALLOC_VERSION_MINOR 1
#define KOMALLOC_VERSION_PATCH 0
#define KOMALLOC_VERSION "0.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library the program runs on, as KOMALLOC_VERSION
 * spells it ("0.1.0"): the header a program was built with may be older. */
const char* komalloc_version(void);

/* Allocation and release. */
void* komalloc(size_t bytes);
void kofree(void* block);
void* kocalloc(size_t count, size_t element_size);
void* korealloc(void* block, size_t bytes);
void* korealloc_in_place(void* block, size_t bytes);

/* Aligned allocation. */
void* komemalign(size_t alignment, size_t bytes);
int koposix_memalign(void** result, size_t alignment, size_t bytes);
void* kovalloc(size_t bytes);
void* kopvalloc(size_t bytes);

/* Many blocks in one step, and many blocks released in one step. */
void** koindependent_calloc(size_t count, size_t element_size, void** blocks);
void** koindependent_comalloc(size_t count, const size_t* sizes, void** blocks);
size_t kobulk_free(void** blocks, size_t count);

/* Giving memory back, tuning and queries. */
int komalloc_trim(size_t pad);
int komallopt(int parameter, int value);
size_t komalloc_footprint(void);
size_t komalloc_max_footprint(void);
size_t komalloc_footprint_limit(void);
size_t komalloc_set_footprint_limit(size_t bytes);
size_t komalloc_usable_size(const void* block);

/* Parameter numbers of komallopt and mspace_mallopt. */
#define KO_M_TRIM_THRESHOLD (-1)
#define KO_M_GRANULARITY (-2)
#define KO_M_MMAP_THRESHOLD (-3)
/* 1: the global heap may grow and lower the program break (the default when
 * this library is the process's malloc); 0: it takes memory from mappings
 * only and leaves the break to the process's malloc (the default otherwise).
 * The environment variable KOMALLOC_USE_BREAK=1 or =0, read at start-up,
 * sets the same. */
#define KO_M_USE_BREAK (-4)
/* A parameter of the drop-in replacement's mallopt (libkomalloc-malloc.so)
 * alone: the milliseconds, up to 3600000, after which the pages of memory
 * freed in a burst and left free go back to the system (1000 by default);
 * 0 turns that off. The environment variable KOMALLOC_PURGE_DELAY, read at
 * start-up, sets the same. */
#define KO_M_PURGE_DELAY (-101)

#ifdef __cplusplus
}
#endif

#endif
