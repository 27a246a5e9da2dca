// The bins, the spare chunk and the top: where free chunks wait.
#pragma once

#include "core/checks.h"

namespace ko {

// ---------------------------------------------------------------------------
// Bin indexes

inline unsigned small_bin_index(size_t s) { return static_cast<unsigned>(s >> 3); }
inline bool is_small(size_t s) { return s < min_large_size; }

inline unsigned tree_bin_index(size_t s) {
  size_t x = s >> 8;
  if (x == 0) return 0;
  if (x > 0xFFFF) return tree_bin_count - 1;
  unsigned k = 31u - static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(x)));
  return (k << 1) + static_cast<unsigned>((s >> (k + 7)) & 1);
}
inline unsigned tree_branch_shift(unsigned i) {
  return i == tree_bin_count - 1 ? 0 : 57 - (i >> 1);
}

// The sentinel of small bin i: a pseudo-chunk whose link words are
// small_bins[2i+2] and small_bins[2i+3].
inline chunk* sentinel(heap_state* h, unsigned i) {
  return reinterpret_cast<chunk*>(&h->small_bins[i << 1]);
}

// ---------------------------------------------------------------------------
// Small bins (last in, first out)

inline void small_bin_push(heap_state* h, chunk* p, size_t s) {
  unsigned i = small_bin_index(s);
  chunk* b = sentinel(h, i);
  chunk* f = b;
  if (!(h->small_map & (1u << i))) {
    h->small_map |= 1u << i;
  } else {
    f = b->next_free;
    lower_bound_check(h, f);
  }
  b->next_free = p;
  f->prev_free = p;
  p->next_free = f;
  p->prev_free = b;
}

inline void small_bin_remove(heap_state* h, chunk* p, size_t s) {
  unsigned i = small_bin_index(s);
  chunk* f = p->next_free;
  chunk* b = p->prev_free;
  chunk* sent = sentinel(h, i);
  if (f != sent && (!passes_lower_bound(h, f) || f->prev_free != p)) corruption_found();
  if (f == b) {
    h->small_map &= ~(1u << i);
    return;
  }
  if (b != sent && (!passes_lower_bound(h, b) || b->next_free != p)) corruption_found();
  f->prev_free = b;
  b->next_free = f;
}

inline chunk* small_bin_pop(heap_state* h, unsigned i) {
  chunk* b = sentinel(h, i);
  chunk* p = b->next_free;
  chunk* f = p->next_free;
  if (f == b) {
    h->small_map &= ~(1u << i);
  } else {
    if (!passes_lower_bound(h, f) || f->prev_free != p) corruption_found();
    f->prev_free = b;
    b->next_free = f;
  }
  return p;
}

inline void reset_small_bins(heap_state* h) {
  for (unsigned i = 0; i < small_bin_count; ++i) {
    chunk* b = sentinel(h, i);
    b->next_free = b->prev_free = b;
  }
}

// ---------------------------------------------------------------------------
// Tree bins (out of line: heap_model.cpp)

void tree_bin_insert(heap_state* h, tree_chunk* x, size_t s);
void tree_bin_remove(heap_state* h, tree_chunk* x);

inline void insert_free_chunk(heap_state* h, chunk* p, size_t s) {
  if (is_small(s))
    small_bin_push(h, p, s);
  else
    tree_bin_insert(h, as_tree(p), s);
}
inline void unlink_free_chunk(heap_state* h, chunk* p, size_t s) {
  if (is_small(s))
    small_bin_remove(h, p, s);
  else
    tree_bin_remove(h, as_tree(p));
}

// ---------------------------------------------------------------------------
// Spare and top

// Make c the spare chunk; the old spare, always small here, enters its bin.
inline void replace_spare(heap_state* h, chunk* c, size_t s) {
  if (h->spare_size != 0) small_bin_push(h, h->spare, h->spare_size);
  h->spare = c;
  h->spare_size = s;
}

// Make the region [p, p + n) the top chunk. The start is aligned up to 16 and
// the size rounded down to a multiple of 16, so that memory arriving with an
// odd start or end never puts low bits into the top's flag bits; the few
// bytes this leaves at the end are simply not used.
inline void set_top(heap_state* h, void* p, size_t n) {
  size_t off = align_offset(p);
  chunk* t = chunk_at_or_after(p);
  n = (n - off) & ~(alignment - 1);
  h->top = t;
  h->top_size = n;
  store_size_word(t, n | prev_in_use_bit);
  store_size_word(chunk_at(t, n), top_foot_size);
  h->trim_trigger = current_trim_threshold();
  // Every segment has held the top at some time, so the top's ends over
  // time bound every chunk of the heap.
  if (h == &_gm_) widen_global_range(address_of(t), address_of(t) + n + top_foot_size);
}

}  // namespace ko
