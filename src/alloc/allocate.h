// The allocation core: request bytes to a chunk, by a fixed search order.
//
// Small requests: the exact small bin, the spare chunk, the next non-empty
// small bin (its remainder becomes the spare), the smallest tree chunk.
// Large requests: the best-fitting tree chunk unless the spare fits at least
// as tightly. Both then the spare, the top (never used up), and the system.
//
// The exact-bin, spare and top paths are inline and make no call: a few bit
// tests and header writes. Tree searches and sys_alloc are out of line.
#pragma once

#include "core/heap_model.h"

namespace ko {

// Whether a request may be served by a mapping of its own, as the heap's
// use_map and the map threshold decide (allowed), or must get an ordinary
// chunk whatever they say (ordinary_only: for callers that cut the chunk up
// or keep it in a bin of ordinary chunks).
enum class mapping : bool { ordinary_only, allowed };

void* tmalloc_small(heap_state* h, size_t nb);
void* tmalloc_large(heap_state* h, size_t nb);
void* sys_alloc(heap_state* h, size_t nb, mapping may = mapping::allowed);

// Hand out free chunk p (out of any bin) for chunk size nb, rem bytes being
// left over: whole when rem is too small to be a chunk, else split. Returns
// the remainder, a free chunk with its footer that is in no bin yet, or null.
[[gnu::always_inline]] inline chunk* split_for_request(chunk* p, size_t nb, size_t rem) {
  if (rem < min_chunk_size) {
    use_whole(p, nb + rem);
    return nullptr;
  }
  store_size_word(p, nb | in_use_bits);
  chunk* r = chunk_at(p, nb);
  store_size_word(r, rem | prev_in_use_bit);
  chunk_at(r, rem)->prior_size = rem;
  return r;
}

[[gnu::always_inline]] inline void* serve_from_spare(heap_state* h, size_t nb) {
  chunk* p = h->spare;
  size_t rem = h->spare_size - nb;
  if (rem < min_chunk_size) {
    size_t whole = h->spare_size;
    h->spare_size = 0;
    h->spare = nullptr;
    use_whole(p, whole);
  } else {
    chunk* r = chunk_at(p, nb);
    h->spare = r;
    h->spare_size = rem;
    store_size_word(r, rem | prev_in_use_bit);
    chunk_at(r, rem)->prior_size = rem;
    store_size_word(p, nb | in_use_bits);
  }
  return block_of(p);
}

[[gnu::always_inline]] inline void* carve_from_top(heap_state* h, size_t nb) {
  chunk* p = h->top;
  size_t rem = h->top_size -= nb;
  chunk* r = chunk_at(p, nb);
  h->top = r;
  store_size_word(r, rem | prev_in_use_bit);
  store_size_word(p, nb | in_use_bits);
  return block_of(p);
}

// A small request whose exact bin and the spare failed, served by the
// nearest larger non-empty small bin; the remainder becomes the spare.
[[gnu::noinline]] inline void* split_larger_small_bin(heap_state* h, size_t nb, unsigned idx) {
  uint32_t above = h->small_map & (~uint32_t(0) << idx << 1);
  unsigned j = static_cast<unsigned>(__builtin_ctz(above));
  chunk* p = small_bin_pop(h, j);
  size_t rem = (size_t(j) << 3) - nb;
  if (chunk* r = split_for_request(p, nb, rem)) replace_spare(h, r, rem);
  return block_of(p);
}

// The core of komalloc, mspace_malloc and mspace_malloc_lockless. The
// caller holds the heap's lock (or the heap has none).
template <mapping may = mapping::allowed>
[[gnu::always_inline]] inline void* allocate_in_heap(heap_state* h, size_t n) {
  size_t nb;
  if (n <= max_small_request) {
    nb = chunk_size_for_request(n);
    unsigned idx = static_cast<unsigned>(nb >> 3);
    uint32_t bits = h->small_map >> idx;
    if (bits & 3) [[likely]] {
      idx += ~bits & 1;
      chunk* p = small_bin_pop(h, idx);
      use_whole(p, size_t(idx) << 3);
      return block_of(p);
    }
    if (nb <= h->spare_size) return serve_from_spare(h, nb);
    if (bits != 0) return split_larger_small_bin(h, nb, idx);
    if (h->tree_map != 0) return tmalloc_small(h, nb);
  } else if (n >= max_request) [[unlikely]] {
    nb = unservable_size;
  } else {
    nb = chunk_size_for_request(n);
    if (h->tree_map != 0) {
      void* r = tmalloc_large(h, nb);
      if (r != nullptr) return r;
    }
  }
  if (nb <= h->spare_size) return serve_from_spare(h, nb);
  if (nb < h->top_size) [[likely]] return carve_from_top(h, nb);
  return sys_alloc(h, nb, may);
}

// The locked door of allocation: komalloc's and mspace_malloc's, and every
// operation's that allocates on its caller's behalf.
template <mapping may = mapping::allowed>
[[gnu::always_inline]] inline void* locked_allocate(heap_state* h, size_t n) {
  ensure_params();
  acquire_heap_lock(h);
  void* mem = allocate_in_heap<may>(h, n);
  release_heap_lock(h);
  return mem;
}

}  // namespace ko
