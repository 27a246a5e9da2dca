// Chunk disposal: free for internal callers that hold the heap's lock and
// know the chunk's size. It coalesces and places exactly as free does but
// never trims and never counts towards the segment scan, so that a caller
// releasing many pieces can trim once at the end.
#include "release/release.h"

namespace ko {

void dispose_chunk(heap_state* h, chunk* p, size_t size) {
  chunk* next = chunk_at(p, size);
  if (!prev_in_use(p)) {
    if (!in_use_bit_set(p)) {
      unmap_chunk(h, p, size);
      return;
    }
    size_t prev_size = p->prior_size;
    chunk* prev = chunk_back(p, prev_size);
    lower_bound_check(h, prev);
    size += prev_size;
    p = prev;
    if (p == h->spare) {
      if ((next->size_word & in_use_bits) == in_use_bits) {
        h->spare_size = size;
        set_free_with_footer(p, size);
        return;
      }
    } else {
      unlink_free_chunk(h, p, prev_size);
    }
  }
  lower_bound_check(h, next);
  if (in_use_bit_set(next)) {
    set_free_with_footer(p, size);
  } else if (next == h->top) {
    size_t ts = h->top_size += size;
    h->top = p;
    p->size_word = ts | prev_in_use_bit;
    if (p == h->spare) {
      h->spare = nullptr;
      h->spare_size = 0;
    }
    return;
  } else if (next == h->spare) {
    size_t ss = h->spare_size += size;
    h->spare = p;
    p->size_word = ss | prev_in_use_bit;
    chunk_at(p, ss)->prior_size = ss;
    return;
  } else {
    size_t next_size = size_of(next);
    unlink_free_chunk(h, next, next_size);
    size += next_size;
    p->size_word = size | prev_in_use_bit;
    chunk_at(p, size)->prior_size = size;
    if (p == h->spare) {
      h->spare_size = size;
      return;
    }
  }
  insert_free_chunk(h, p, size);
}

}  // namespace ko
