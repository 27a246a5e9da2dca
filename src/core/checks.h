// The integrity checks: what always holds of a sound heap, tested before
// the heap acts on a header or link that the program could have written.
// Each failure ends the process (corruption_found).
#pragma once

#include "core/heap_state.h"

namespace ko {

// Links and chunks below the heap's lowest address cannot be the heap's own:
// following them would write anywhere.
// Read as one whole word: the thread cache's free path reads it without the
// heap's lock, while a growth under the lock may lower it.
inline bool passes_lower_bound(const heap_state* h, const void* a) {
  return address_of(a) >= __atomic_load_n(&h->lowest_address, __ATOMIC_RELAXED);
}
inline void lower_bound_check(const heap_state* h, const void* a) {
  if (!passes_lower_bound(h, a)) [[unlikely]] corruption_found();
}

// A chunk handed in by a caller must be one of the heap's in-use chunks:
// one below the heap, or one whose header reads free (a block freed twice),
// would have the heap write over memory it does not own. Its size word must
// also be one that a chunk in use can have, for a size no larger than all
// the memory the heap holds: a header overwritten by the block before it,
// or a pointer into the middle of a block, rarely passes. Returns the size
// word it checked, read once (without the lock on the replacement's free
// path), for the caller to go on with.
inline size_t caller_chunk_check(const heap_state* h, const chunk* p) {
  lower_bound_check(h, p);
  size_t w = load_size_word(p);
  if (!in_use_size_word(w) || size_in_word(w) > __atomic_load_n(&h->footprint, __ATOMIC_RELAXED)) [[unlikely]]
    corruption_found();
  return w;
}

// The chunk after an in-use chunk p lies above it (a size of 0, or one that
// wraps, does not) and knows p in use; otherwise p's header is corrupt.
inline void successor_check(const chunk* p, const chunk* next) {
  if (!(p < next) || !prev_in_use(next)) [[unlikely]] corruption_found();
}

// A free chunk reached through a footer (the prior_size of its successor)
// has the header that the footer promises: that size, prev_in_use_bit, and
// nothing else. A stale footer, left inside a chunk that has since merged
// into its neighbours (a block freed twice), points at a chunk whose header
// says otherwise.
inline void free_predecessor_check(const heap_state* h, const chunk* prev, size_t prev_size) {
  if (!passes_lower_bound(h, prev) || prev->size_word != (prev_size | prev_in_use_bit)) [[unlikely]]
    corruption_found();
}

// A free chunk reached through its header (as the successor of another)
// has a size word that a chunk can have and a footer that repeats its size.
// A stale header left inside a larger free chunk (a block freed twice) does
// not, and neither does one that the block before it overwrote. Returns the
// chunk's size.
inline size_t free_successor_check(const heap_state* h, chunk* next) {
  size_t w = next->size_word;
  size_t next_size = size_in_word(w);
  if ((w & size_word_bits_never_set) != 0 || next_size > h->footprint ||
                           chunk_at(next, next_size)->prior_size != next_size) [[unlikely]]
    corruption_found();
  return next_size;
}

// A chunk whose header reads mapped must describe a mapping of its own: it
// starts on a page, holds whole pages, and ends in the trailer the mapping
// was made with. A zeroed or foreign header reads as mapped too; unmapping
// what it describes would take pages from under a live block or a stack.
// Out of line: only the rare unmapping and remapping paths call it.
void mapped_chunk_check(chunk* p, size_t size);

}  // namespace ko
