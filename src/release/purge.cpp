// The page purge: handing the pages inside a heap's free chunks back to the
// system while the chunks stay where they are.
//
// A free chunk keeps its bookkeeping (the header, the links and the mark at
// its start, its size in its successor's first word), and every whole page
// between those goes back with os_release_pages. The chunk stays free and
// in its bin, the spare stays the spare and the top the top; the footprint,
// which counts the address space the heap holds, does not change. A
// released page reads as zero when it is next touched, so nothing may
// expect more of a free chunk's bytes than its bookkeeping, and nothing
// does: the zeroed allocation clears every block it takes from a segment,
// and trusts only a fresh mapping to be zero.
//
// Each chunk the purge has looked at carries a mark in the word after its
// tree index (purge_mark, at offset 60): the size word has no spare bit (a
// flag there would fail every check that reads reserved_bit), while the
// first 64 bytes of any chunk that holds a whole page beyond them are its
// own. The mark is a key of the chunk's address and size with a state in
// its low bits, "seen" or "released", so that the work is not done again:
//
// - A chunk in a tree bin cannot change without leaving the bin, and
//   tree_bin_insert clears the mark when it comes back (merged, split or
//   reused). Its "released" mark is therefore believed, and a pass makes
//   no system call for a chunk it released before.
// - The top and the spare change in place (a request takes their front,
//   a free joins them), and a block taken and given back can leave them at
//   the same address and size with the mark untouched and pages written.
//   Their marks are believed only to say "unchanged since the last pass",
//   never "released": an idle pass releases such a chunk again, one call
//   each. A settled pass believes the mark, and makes no call for it: the
//   caller alternates the two, so that a top written in place goes back in
//   the end, without a call on every pass for a top that stays as it is.
//
// An idle pass releases only what a previous pass saw free and unchanged:
// memory that stayed free for the whole time between two passes, not the
// chunks a busy program takes back a moment later. A full pass (the
// replacement's malloc_trim) releases everything at once.
#include "core/platform.h"
#include "core/segments.h"
#include "release/release.h"

namespace ko {

freed_count heap_freed_counts[max_arenas + 1];

namespace {

constexpr uint32_t mark_state_bits = 3;
constexpr uint32_t seen_state = 2;
constexpr uint32_t released_state = 3;

// The key of a chunk at p of size s: different for any other address or
// size as often as 30 bits allow, and never 0, which a chunk new to its bin
// has. A stale word that happens to read as a mark only makes a pass skip
// a chunk (or take it a pass early); it never makes one release a page
// that is not free.
uint32_t mark_key(const heap_state* h, const chunk* p, size_t s) {
  uint64_t x = (reinterpret_cast<uintptr_t>(p) >> 4) ^ (uint64_t(s) << 28) ^ h->magic;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(x >> 32) & ~mark_state_bits;
}

uint32_t& mark_of(chunk* p) { return as_tree(p)->purge_mark; }

// The chunk kinds, by what their mark may be trusted with.
enum class kind { binned, in_place };

struct pass {
  heap_state* h;
  purge_mode mode;
  size_t page;
  purge_result result{};

  // Whether p lies in memory the heap was given by its caller, whose pages
  // are the caller's to keep or release. The arenas' span is the library's
  // own.
  bool in_caller_memory(const chunk* p) const {
    const segment_record* s = &h->first_segment;
    return (s->flags & external_segment) && segment_holds(s, p) && !in_arena_span(p);
  }

  void visit(chunk* p, size_t s, kind k) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    char* from = reinterpret_cast<char*>(align_up(at + free_chunk_bookkeeping, page));
    char* to = reinterpret_cast<char*>((at + s) & ~(page - 1));
    if (from >= to || in_caller_memory(p)) return;
    size_t length = static_cast<size_t>(to - from);
    uint32_t key = mark_key(h, p, s);
    uint32_t& mark = mark_of(p);
    bool released = mark == (key | released_state);
    if (released && (k == kind::binned || mode == purge_mode::settled)) return;
    bool unchanged = released || mark == (key | seen_state);
    if (mode != purge_mode::all && !unchanged) {
      mark = key | seen_state;
      result.waiting += length;
      return;
    }
    // A refused call leaves the chunk as it was: marked seen, to be tried
    // again by the next pass.
    if (os_release_pages(from, length) == 0) {
      mark = key | released_state;
      result.released += length;
    } else {
      mark = key | seen_state;
    }
  }
};

// The checks of a tree chunk the walk reaches: a free chunk of its bin's
// sizes, whose footer repeats its size and whose ring neighbour points
// back. A link overwritten after its chunk was freed would otherwise send
// the purge to release the pages of memory in use.
size_t tree_chunk_check(const heap_state* h, tree_chunk* t, unsigned bin) {
  chunk* p = as_chunk(t);
  lower_bound_check(h, p);
  size_t s = free_successor_check(h, p);
  if (!reads_free(p) || (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) != 0 || tree_bin_index(s) != bin ||
      t->tree_index != bin || !passes_lower_bound(h, t->next_free) || t->next_free->prev_free != t) [[unlikely]]
    corruption_found();
  return s;
}

// Visits every chunk of tree bin i: each node of the trie and the ring of
// chunks of its size. A node's children differ from it in the next bit of
// their size, so the trie is at most 64 levels deep, and the walk keeps one
// deferred right child per level.
void visit_tree_bin(pass& ps, unsigned i) {
  heap_state* h = ps.h;
  constexpr unsigned most_levels = 66;
  tree_chunk* deferred[most_levels];
  unsigned depth = 0;
  for (tree_chunk* t = h->tree_bins[i]; t != nullptr;) {
    tree_chunk* q = t;
    do {
      ps.visit(as_chunk(q), tree_chunk_check(h, q, i), kind::binned);
      q = q->next_free;
    } while (q != t);
    tree_chunk* left = t->child[0];
    tree_chunk* right = t->child[1];
    if (left != nullptr) {
      if (right != nullptr) {
        if (depth == most_levels) [[unlikely]]
          corruption_found();
        deferred[depth++] = right;
      }
      t = left;
    } else if (right != nullptr) {
      t = right;
    } else {
      t = depth != 0 ? deferred[--depth] : nullptr;
    }
  }
}

}  // namespace

purge_result purge_free_pages(heap_state* h, purge_mode mode) {
  pass ps{h, mode, mparams.page_size};
  if (h->top == nullptr || ps.page == 0) return ps.result;
  for (unsigned i = 0; i < tree_bin_count; ++i)
    if (h->tree_map & (1u << i)) visit_tree_bin(ps, i);
  if (h->spare_size != 0) ps.visit(h->spare, h->spare_size, kind::in_place);
  ps.visit(h->top, h->top_size, kind::in_place);
  if (size_t* count = freed_count_of(h)) __atomic_store_n(count, 0, __ATOMIC_RELAXED);
  return ps.result;
}

}  // namespace ko
