// Giving chunks back: free, chunk disposal, trimming and segment release.
//
// Free validates a block, coalesces it with free neighbours (the spare and
// the top included, so no two free chunks are ever adjacent) and places the
// result in the top, the spare or a bin. Disposal does the same for internal
// callers that hold the lock, without the trim test and the release count.
#pragma once

#include "core/heap_model.h"

namespace ko {

int sys_trim(heap_state* h, size_t pad);
size_t release_unused_segments(heap_state* h);
void dispose_chunk(heap_state* h, chunk* p, size_t size);
void unmap_chunk(heap_state* h, chunk* p, size_t size);
char* unmap_chunk_keeping_header(heap_state* h, chunk* p, size_t size);
void unmap_kept_header(char* page);
void place_large_freed(heap_state* h, chunk* p, size_t size);
// Free a block of the global heap under the caller's hold of its lock,
// taking its chunk size off the container extension's byte count.
void mspace_free_lockless(void* mem);

// What became of a chunk given back by coalesce_chunk.
enum class merge_result {
  done,        // unmapped, or absorbed into the spare
  joined_top,  // now part of the top
  to_place,    // a free chunk that still has to enter a bin
};

// Coalesce chunk p of the given size with its free neighbours. The spare and
// the top absorb what borders on them; a free chunk in a bin is unlinked and
// merged. On to_place, p and size describe the merged chunk, which has its
// header and footer written but is in no bin yet. checked_free selects the
// checks of free (next lies above and marks its predecessor in use); without
// it, only next's lower bound is checked, as disposal of internal pieces does.
template <bool checked_free>
[[gnu::always_inline]] inline merge_result coalesce_chunk(heap_state* h, chunk*& p, size_t& size) {
  chunk* next = chunk_at(p, size);
  if (!prev_in_use(p)) {
    if (!in_use_bit_set(p)) {
      unmap_chunk(h, p, size);
      return merge_result::done;
    }
    size_t prev_size = p->prior_size;
    chunk* prev = chunk_back(p, prev_size);
    free_predecessor_check(h, prev, prev_size);
    size += prev_size;
    p = prev;
    if (p == h->spare) {
      if ((next->size_word & in_use_bits) == in_use_bits) {
        h->spare_size = size;
        set_free_with_footer(p, size);
        return merge_result::done;
      }
    } else {
      unlink_free_chunk(h, p, prev_size);
    }
  }
  if constexpr (checked_free) {
    successor_check(p, next);
  } else {
    lower_bound_check(h, next);
  }
  if (in_use_bit_set(next)) {
    // An in-use successor's size word, too, is one a chunk can have; one
    // overwritten by the block before it often is not, and taking a free
    // chunk for an in-use one would leave it in its bin beside p.
    if constexpr (checked_free) {
      if (__builtin_expect((next->size_word & size_word_bits_never_set) != 0, 0)) corruption_found();
    }
    set_free_with_footer(p, size);
    return merge_result::to_place;
  }
  if (next == h->top) {
    size_t ts = h->top_size += size;
    h->top = p;
    p->size_word = ts | prev_in_use_bit;
    if (p == h->spare) {
      h->spare = nullptr;
      h->spare_size = 0;
    }
    return merge_result::joined_top;
  }
  if (next == h->spare) {
    size_t ss = h->spare_size += size;
    h->spare = p;
    p->size_word = ss | prev_in_use_bit;
    chunk_at(p, ss)->prior_size = ss;
    return merge_result::done;
  }
  size_t next_size = free_successor_check(h, next);
  unlink_free_chunk(h, next, next_size);
  size += next_size;
  p->size_word = size | prev_in_use_bit;
  chunk_at(p, size)->prior_size = size;
  if (p == h->spare) {
    h->spare_size = size;
    return merge_result::done;
  }
  return merge_result::to_place;
}

// Free one block of heap h; the caller holds the lock. With count_extension
// the chunk size is taken off the container extension's byte counter.
// A top grown past trim_trigger is trimmed; a large chunk entering a tree
// bin counts down to the next scan for empty mapped segments.
template <bool count_extension>
[[gnu::always_inline]] inline void release_block(heap_state* h, void* mem) {
  chunk* p = chunk_of(mem);
  caller_chunk_check(h, p);
  size_t size = size_of(p);
  if constexpr (count_extension) count_extension_bytes(0 - size);
  switch (coalesce_chunk<true>(h, p, size)) {
    case merge_result::done:
      return;
    case merge_result::joined_top:
      if (h->top_size > h->trim_trigger) sys_trim(h, 0);
      return;
    case merge_result::to_place:
      break;
  }
  if (is_small(size)) {
    small_bin_push(h, p, size);
    return;
  }
  place_large_freed(h, p, size);
}

}  // namespace ko
