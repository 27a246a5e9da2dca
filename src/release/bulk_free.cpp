// Bulk free: many blocks of one heap under one hold of its lock. Blocks that
// follow each other both in memory and in the caller's array are joined by
// header arithmetic into one chunk before disposal, and the top is trimmed
// at most once, at the end.
#include "core/export.h"
#include "release/release.h"

#include "komalloc.h"
#include "mspace.h"

namespace ko {

namespace {

size_t internal_bulk_free(heap_state* h, void** array, size_t count) {
  heap_lock_guard lock(h);
  for (size_t i = 0; i < count; ++i) {
    void* mem = array[i];
    if (mem == nullptr) continue;
    chunk* p = chunk_of(mem);
    array[i] = nullptr;
    size_t word = caller_chunk_check(h, p);
    size_t size = size_in_word(word);
    chunk* next = chunk_at(p, size);
    if (i + 1 < count && array[i + 1] == block_of(next)) {
      // The successor is the caller's next block. Had it not been joined it
      // would be checked on its own, so a header there that no block can
      // have (a block freed twice, or not a block at all) aborts here just
      // the same instead of being swallowed into a chunk that overlaps free
      // memory.
      caller_chunk_check(h, next);
      size_t joined = size + size_of(next);
      array[i + 1] = mem;
      store_size_word(p, (word & prev_in_use_bit) | in_use_bit | joined);
      store_size_word(chunk_at(p, joined), chunk_at(p, joined)->size_word | prev_in_use_bit);
    } else {
      // Disposal trusts its caller's chunk; this one came from the caller of
      // the library, so it is checked as free checks it.
      successor_check(p, next);
      dispose_chunk(h, p, size);
    }
  }
  if (h->top_size > h->trim_trigger) sys_trim(h, 0);
  return 0;
}

}  // namespace

}  // namespace ko

using namespace ko;

// Blocks of the arenas that serve on the global heap's behalf go back to
// their arenas one by one; the rest are the global heap's.
KO_EXPORT size_t kobulk_free(void** blocks, size_t count) {
  if (__atomic_load_n(&global_arenas.units, __ATOMIC_ACQUIRE) != 0) {
    for (size_t i = 0; i < count; ++i) {
      heap_state* h = blocks[i] != nullptr ? global_heap_for(blocks[i]) : &_gm_;
      if (h == &_gm_) continue;
      heap_lock_guard lock(h);
      release_block(h, blocks[i]);
      blocks[i] = nullptr;
    }
  }
  return internal_bulk_free(&_gm_, blocks, count);
}

KO_EXPORT size_t mspace_bulk_free(mspace msp, void** blocks, size_t count) {
  return internal_bulk_free(heap_of(msp), blocks, count);
}
