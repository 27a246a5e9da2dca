// Best-fit search in the tree bins.
//
// A tree bin is a bitwise trie on the chunk size: every size under child[0]
// is smaller than every size under child[1], and the node itself may hold
// any size of its prefix. So the least size of a subtree lies on its
// leftmost path, and the best fit for a size lies on that size's path or in
// the leftmost path of the deepest right subtree not taken.
#include "alloc/allocate.h"

namespace ko {

namespace {

tree_chunk* leftmost_child(tree_chunk* t) { return t->child[0] != nullptr ? t->child[0] : t->child[1]; }

// Walk the leftmost path from t (t included), where the least size of t's
// subtree lies, keeping in *best the chunk with the least remainder.
void least_on_leftmost_path(tree_chunk* t, size_t nb, tree_chunk** best, size_t* rem) {
  for (; t != nullptr; t = leftmost_child(t)) {
    size_t d = size_of(t) - nb;
    if (d < *rem) {
      *rem = d;
      *best = t;
    }
  }
}

// The chosen chunk must be the heap's and must not wrap the address space.
void check_chosen(heap_state* h, tree_chunk* v, size_t nb) {
  if (!passes_lower_bound(h, v) || reinterpret_cast<char*>(v) + nb <= reinterpret_cast<char*>(v))
    corruption_found();
}

}  // namespace

// A small chunk size no small bin or spare could serve: take the smallest
// tree chunk of all; its remainder becomes the spare chunk.
void* tmalloc_small(heap_state* h, size_t nb) {
  unsigned i = static_cast<unsigned>(__builtin_ctz(h->tree_map));
  tree_chunk* v = h->tree_bins[i];
  size_t rem = size_of(v) - nb;
  least_on_leftmost_path(leftmost_child(v), nb, &v, &rem);
  check_chosen(h, v, nb);
  tree_bin_remove(h, v);
  chunk* p = as_chunk(v);
  // The remainder becomes the spare, even when it is large.
  if (chunk* r = split_for_request(p, nb, rem)) replace_spare(h, r, rem);
  return block_of(p);
}

// A large chunk size: the tree chunk with the least remainder, unless the
// spare fits at least as tightly (then null, and the caller uses the spare).
void* tmalloc_large(heap_state* h, size_t nb) {
  size_t rem = size_t(0) - nb;
  tree_chunk* v = nullptr;
  unsigned idx = tree_bin_index(nb);
  tree_chunk* t = h->tree_bins[idx];
  if (t != nullptr) {
    size_t bits = nb << tree_branch_shift(idx);
    tree_chunk* rst = nullptr;
    for (;;) {
      size_t d = size_of(t) - nb;
      if (d < rem) {
        v = t;
        rem = d;
        if (d == 0) {
          t = nullptr;
          break;
        }
      }
      tree_chunk* rt = t->child[1];
      t = t->child[(bits >> 63) & 1];
      if (rt != nullptr && rt != t) rst = rt;
      if (t == nullptr) {
        t = rst;
        break;
      }
      bits <<= 1;
    }
  }
  if (t == nullptr && v == nullptr) {
    uint32_t above = idx + 1 < tree_bin_count ? h->tree_map & (~uint32_t(0) << (idx + 1)) : 0;
    if (above != 0) t = h->tree_bins[__builtin_ctz(above)];
  }
  least_on_leftmost_path(t, nb, &v, &rem);
  if (v == nullptr || rem >= h->spare_size - nb) return nullptr;
  check_chosen(h, v, nb);
  tree_bin_remove(h, v);
  chunk* p = as_chunk(v);
  // The remainder goes into its bin; the spare is left as it is.
  if (chunk* r = split_for_request(p, nb, rem)) insert_free_chunk(h, r, rem);
  return block_of(p);
}

}  // namespace ko
