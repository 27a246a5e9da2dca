/* orvik_cont: the container extension of the process-wide heap.
 *
 * Containers that grow and shrink use these functions to stop copying: a
 * block can grow in place towards higher addresses (keeping its address) or
 * towards lower ones (into free memory just before it, by whole elements; the
 * caller then moves its bytes down), shrink in place, or be replaced by a new
 * block, all decided in one call under one hold of the heap's lock. Node and
 * array containers get many blocks in one call, strung on a caller-owned
 * chain, and give a whole chain back in one call.
 *
 * Every block here is a block of the global heap (komalloc.h). The extension
 * counts the chunk bytes it has handed out and not taken back; a block from
 * komalloc released with orvik_cont_free (or the reverse) makes that count
 * drift, so keep the two families apart. All functions are safe to call from
 * any number of threads.
 */
#ifndef ORVIK_CONT_H
#define ORVIK_CONT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the command argument of orvik_cont_allocation_command; all other
 * bits are ignored. The shrink bits win over every other bit. */
enum {
  cmd_new_block = 1,      /* a new block may be allocated */
  cmd_grow_forward = 2,   /* reuse_block may grow upwards, keeping its address */
  cmd_grow_backward = 4,  /* reuse_block may grow downwards; the caller moves its bytes */
  cmd_shrink = 8,         /* shrink reuse_block in place */
  cmd_relocatable = 16,   /* the caller's bytes may change address: see below */
  cmd_shrink_probe = 64   /* only tell whether reuse_block could be shrunk */
};

/* cmd_relocatable is for containers whose elements stay valid when their
 * bytes move to another address. A large block that cannot grow forwards in
 * place (with cmd_grow_forward) may then be moved by the system, its pages
 * remapped rather than its bytes copied (from_reuse 2: block holds
 * reuse_block's contents, and reuse_block is gone), before a new block is
 * tried; and a new large block comes with
 * address space reserved after it, so that later growth forwards finds
 * room in place. The reserved space holds no memory and is not counted in
 * any footprint; it goes back with the block. */

/* The result of an allocation command. block is null on failure; from_reuse
 * is 1 when block is the caller's reuse_block (grown either way, or already
 * large enough), 2 when reuse_block was moved to block (cmd_relocatable), 0
 * for a new block, after a shrink and on failure. */
typedef struct command_result {
  void* block;
  int from_reuse;
} command_result;

/* A caller-owned chain of blocks, strung through each block's first word.
 * Start it empty: element_count 0, head_link NULL, tail = &head_link. */
typedef struct memory_chain {
  size_t element_count;
  void* head_link;
  void** tail;
} memory_chain;

/* Heap statistics; all three are 0 before the heap has any memory. */
typedef struct extension_stats {
  size_t peak_footprint;    /* the most bytes the heap has held from the system */
  size_t current_footprint; /* the bytes it holds now */
  size_t bytes_in_use;      /* the bytes of current_footprint that are not free */
} extension_stats;

/* The allocation command. For growth and a new block, limit_bytes is the
 * least the caller accepts and preferred_bytes what it would like
 * (limit_bytes <= preferred_bytes); for a shrink, preferred_bytes is the size
 * to shrink to and limit_bytes the most the block may keep. object_size is
 * the size of one element (1 for raw bytes); a backward growth moves the
 * block's start down by whole elements. *received_bytes receives the usable
 * size of the resulting block (on failure: 0, or reuse_block's usable size
 * when growth was tried). The order of attempts: reuse_block grown to the
 * preferred size (forwards to anything between the two sizes, else
 * backwards), a new block of the preferred size, then of the least size, and
 * last reuse_block grown backwards to the least size (with cmd_relocatable,
 * a large reuse_block grows in place only to the preferred size, then is
 * moved, before the new block; then it may grow forwards to the least). A
 * new block leaves reuse_block untouched: copying and freeing it are the
 * caller's business.
 * Byte counts that no block can have (SIZE_MAX - 127 and above) make every
 * growth attempt fail with errno ENOMEM. */
command_result orvik_cont_allocation_command(unsigned command, size_t object_size, size_t limit_bytes,
                                             size_t preferred_bytes, size_t* received_bytes, void* reuse_block);
void* orvik_cont_alloc(size_t limit_bytes, size_t preferred_bytes, size_t* received_bytes);
void* orvik_cont_malloc(size_t bytes);
void orvik_cont_free(void* block);
void* orvik_cont_memalign(size_t bytes, size_t alignment);

/* Grows block in place, never moving it, to hold between min_bytes and
 * max_bytes (cutting it down to max_bytes when it is larger). Returns 1 and
 * stores the new usable size, or 0 and leaves *received_bytes alone. Byte
 * counts of SIZE_MAX - 127 and above (errno ENOMEM), min_bytes above
 * max_bytes, and a null block give 0 and change nothing. */
int orvik_cont_grow(void* block, size_t min_bytes, size_t max_bytes, size_t* received_bytes);

/* Shrinks block in place towards preferred_bytes, keeping at most
 * limit_bytes; with commit 0 only tells whether it could. Returns 1 when it
 * shrank (or could), with the new usable size in *received_bytes; else 0
 * with the unchanged usable size. A null block gives 0 and a received size
 * of 0. */
int orvik_cont_shrink(void* block, size_t preferred_bytes, size_t limit_bytes, size_t* received_bytes, int commit);

/* Many blocks in one call, appended to chain: node_count blocks of
 * node_bytes each, or one block per array of array_lengths[i] elements of
 * element_bytes. per_block 0 groups about 4096 bytes per carrier block,
 * SIZE_MAX puts everything into one; other values are nodes (or elements)
 * per carrier block. Returns 1, or 0 with the chain and the byte count as
 * they were and every block the call took given back. Each block may later
 * be freed alone with orvik_cont_free (unlink it from the chain first). */
int orvik_cont_multialloc_nodes(size_t node_count, size_t node_bytes, size_t per_block, memory_chain* chain);
int orvik_cont_multialloc_arrays(size_t array_count, const size_t* array_lengths, size_t element_bytes,
                                 size_t per_block, memory_chain* chain);
/* Releases every block of chain, neighbours as one run; the record itself is
 * left as it was for the caller to reset. */
void orvik_cont_multidealloc(memory_chain* chain);

/* Statistics and checks. */
extension_stats orvik_cont_malloc_stats(void);
size_t orvik_cont_allocated_memory(void);
size_t orvik_cont_in_use_memory(void);  /* chunk bytes the extension has out */
int orvik_cont_all_deallocated(void);   /* 1 when all of them are back */
int orvik_cont_malloc_check(void);
size_t orvik_cont_footprint(void);
size_t orvik_cont_size(const void* block);       /* usable size; 0 for NULL */
size_t orvik_cont_chunksize(const void* block);  /* chunk size; 0 for NULL */
int orvik_cont_trim(size_t pad);
int orvik_cont_mallopt(int parameter, int value);

#ifdef __cplusplus
}
#endif

#endif
