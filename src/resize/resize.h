// Resizing, aligned allocation, zeroed and grouped allocation.
//
// A block is resized in place when the chunk itself, or the one chunk that
// follows it, has the room; a mapped chunk is resized by remapping. Aligned
// blocks are cut out of an over-allocated ordinary block, and a group of
// blocks is cut out of one combined chunk. The pieces left over go back
// through chunk disposal (release/release.h), which never trims.
#pragma once

#include "alloc/allocate.h"
#include "core/heap_model.h"
#include "release/release.h"

namespace ko {

// Remap flags of mmap_resize and try_realloc_chunk, passed to mremap as they
// are: 0 resizes a mapping only where it lies, remap_may_move
// (MREMAP_MAYMOVE) lets it move.
constexpr int remap_in_place = 0;
constexpr int remap_may_move = 1;

// Resize chunk p of heap h in place to chunk size nb, growing only into the
// chunk that follows it. A mapped chunk is remapped (and may move when the
// flags allow). Returns the chunk, or null when it cannot be resized so; the
// chunk is then unchanged. The caller holds the heap's lock. A chunk that is
// below the heap, reads as free, has a size that does not lead upwards, or
// whose successor does not know it in use ends the process.
chunk* try_realloc_chunk(heap_state* h, chunk* p, size_t nb, int remap_flags);

// Resize mapped chunk p to hold chunk size nb by remapping its mapping.
// Returns the chunk (possibly at a new address) or null; on null the old
// mapping and chunk are intact. The caller holds the heap's lock.
chunk* mmap_resize(heap_state* h, chunk* p, size_t nb, int remap_flags);

// A block of at least n bytes whose address is a multiple of the alignment
// (raised to a power of two of at least 32), under one hold of the heap's
// lock; null with ENOMEM when no power of two holds the alignment or the
// request cannot be served. Called without the lock.
void* internal_memalign(heap_state* h, size_t alignment, size_t n);
// The alignment internal_memalign cuts to for a request of n bytes, or 0
// when the request is refused.
size_t cut_alignment(size_t alignment, size_t n);
// The aligned allocation itself, with an alignment from cut_alignment; the
// caller holds the heap's lock.
void* aligned_in_heap(heap_state* h, size_t cut, size_t n);

// The doors of the exported functions, for every caller inside the library
// (which never calls an exported function): each takes the heap's lock
// itself, as the function it opens does (locked_allocate, alloc/allocate.h,
// is komalloc's).
//
// komemalign's: a block aligned to any power of two (16 and below is every
// block's alignment already).
void* aligned_allocate(heap_state* h, size_t alignment, size_t n);
// kocalloc's: count * size bytes, zeroed (a fresh mapping is not written);
// null when the product overflows or cannot be served.
void* zeroed_allocate(heap_state* h, size_t count, size_t size);
// korealloc's: in place where the chunk or its successor has the room, a
// remapping for a mapped chunk, else a move; null with the block as it was.
void* resize_block(heap_state* h, void* mem, size_t n);
// korealloc's resize of a block of the global heap or of one of its arenas
// (an arena's block that cannot be resized where it lies moves to the
// global heap).
void* resize_global_block(void* mem, size_t n);
// korealloc_in_place's: mem resized where it lies, or null with nothing
// changed.
void* resize_block_in_place(heap_state* h, void* mem, size_t n);

// Cut in-use chunk p (whose successor knows it in use) down to size nb and
// give the rest, at least min_chunk_size bytes, back to the heap.
inline void give_back_tail(heap_state* h, chunk* p, size_t nb, size_t rest) {
  set_in_use_keep_prev(p, nb);
  chunk* r = chunk_at(p, nb);
  use_whole(r, rest);
  dispose_chunk(h, r, rest);
}

// The in-place road of ordinary in-use chunk p of the given size, whose
// successor next has passed the caller's checks: give p any chunk size
// between least and most (least <= most) where it lies, cutting it down to
// most when it is larger, or growing it into the chunk that follows (the
// top, the spare or a free chunk). Never backwards, never with new system
// memory. Returns p, or null with nothing changed. A caller with one target
// passes it as both bounds.
[[gnu::always_inline]] inline chunk* resize_in_place_between(heap_state* h, chunk* p, size_t size, chunk* next,
                                                              size_t least, size_t most) {
  if (size >= least) {
    if (size >= most) {  // large enough: only what lies beyond most is cut off
      size_t rest = size - most;
      if (rest >= min_chunk_size) give_back_tail(h, p, most, rest);
    }
    return p;
  }
  if (next == h->top) {
    size_t sum = size + h->top_size;
    if (least >= sum) return nullptr;  // the top is never used up
    size_t nb = most < sum ? most : sum - alignment;
    set_in_use_keep_prev(p, nb);
    chunk* t = chunk_at(p, nb);
    h->top = t;
    h->top_size = sum - nb;
    store_size_word(t, h->top_size | prev_in_use_bit);
    return p;
  }
  if (next == h->spare) {
    size_t sum = size + h->spare_size;
    if (least > sum) return nullptr;
    size_t nb = most < sum ? most : sum;
    size_t rest = sum - nb;
    if (rest >= min_chunk_size) {
      set_in_use_keep_prev(p, nb);
      chunk* s = chunk_at(p, nb);
      set_free_with_footer(s, rest);
      h->spare = s;
      h->spare_size = rest;
    } else {
      set_in_use_keep_prev(p, sum);
      h->spare = nullptr;
      h->spare_size = 0;
    }
    return p;
  }
  if (in_use_bit_set(next)) return nullptr;
  size_t next_size = size_of(next);
  size_t sum = size + next_size;
  if (least > sum) return nullptr;
  unlink_free_chunk(h, next, next_size);
  size_t nb = most < sum ? most : sum;
  size_t rest = sum - nb;
  if (rest >= min_chunk_size) {
    give_back_tail(h, p, nb, rest);  // also tells the chunk after the old successor
  } else {
    set_in_use_keep_prev(p, sum);
  }
  return p;
}

}  // namespace ko
