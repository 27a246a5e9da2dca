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
// The door of komalloc_trim and mspace_trim: sys_trim under the heap's lock.
int trim_heap(heap_state* h, size_t pad);
size_t release_unused_segments(heap_state* h);
void dispose_chunk(heap_state* h, chunk* p, size_t size);
void unmap_chunk(heap_state* h, chunk* p, size_t size);
char* unmap_chunk_keeping_header(heap_state* h, chunk* p, size_t size);
// Gives the room after mapped chunk p (checked, of the given size) back to
// the system, leaving a mapped chunk without room; false, with the room
// kept, when the system refuses.
bool give_back_room(chunk* p, size_t size);
void unmap_kept_header(char* page);
void place_large_freed(heap_state* h, chunk* p, size_t size);

// The page purge (purge.cpp): the whole pages inside the heap's free
// chunks, the spare and the top included, go back to the system; the
// chunks stay free where they are and the footprint stays. The caller holds
// the heap's lock. A full pass releases every such page; an idle pass only
// those of the chunks the previous pass saw free and unchanged, and marks
// the rest as seen. A settled pass is an idle pass that also leaves alone a
// top or spare found where and as large as when it was last released,
// whose pages may or may not have been written since (see purge.cpp).
enum class purge_mode : uint8_t { idle, settled, all };
struct purge_result {
  size_t released;  // bytes of pages handed back
  size_t waiting;   // bytes of pages seen free for the first time (idle pass)
};
purge_result purge_free_pages(heap_state* h, purge_mode mode);
// The chunk bytes that frees have placed in a heap's tree bins since its
// last purge, what a purge may find to release: kept for the global heap
// (index 0) and the replacement's arenas (1 and up, by their place in the
// arenas' span), each on a line of its own, changed under its heap's lock
// and read without it (one whole word). Other heaps keep no count.
struct alignas(64) freed_count {
  size_t bytes;
};
// Hidden in its declaration too, so that each release reaches it directly
// rather than through the global offset table.
extern freed_count heap_freed_counts[max_arenas + 1] __attribute__((visibility("hidden")));
// The count of heap h, or null for a heap that keeps none. An arena's
// number comes from the same distance to the span's base as the test that
// h lies in the span.
[[gnu::always_inline]] inline size_t* freed_count_of(const heap_state* h) {
  if (is_global(h)) return &heap_freed_counts[0].bytes;
  arena_span_place at = place_in_arena_span(h);
  if (!at.inside) return nullptr;
  return &heap_freed_counts[arena_number(at.distance)].bytes;
}
// A chunk of size bytes enters one of h's tree bins from a release. Inline
// in each release, so that a release to the global heap, which the caller
// names, adds to its count with no test at all.
[[gnu::always_inline]] inline void count_freed(const heap_state* h, size_t size) {
  size_t* count = freed_count_of(h);
  if (count == nullptr) return;
  __atomic_store_n(count, *count + size, __ATOMIC_RELAXED);
}

// Free a block of the global heap under the caller's hold of its lock,
// taking its chunk size off the container extension's byte count.
void mspace_free_lockless(void* mem);

// What became of a chunk given back by coalesce_chunk.
enum class merge_result {
  done,        // unmapped, or absorbed into the spare
  joined_top,  // now part of the top
  to_place,    // a free chunk that still has to enter a bin
};

// Which checks a coalesce makes of the chunk after the one it gives back:
// those of free (it lies above and marks its predecessor in use, and its
// size word is one a chunk can have), for a block a caller handed in; or
// only its lower bound, for an internal piece whose neighbours the heap
// wrote itself.
enum class successor_checks : bool { lower_bound_only, of_free };

// Coalesce chunk p of the given size with its free neighbours. The spare and
// the top absorb what borders on them; a free chunk in a bin is unlinked and
// merged. On to_place, p and size describe the merged chunk, which has its
// header and footer written but is in no bin yet.
template <successor_checks checks>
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
  if constexpr (checks == successor_checks::of_free) {
    successor_check(p, next);
  } else {
    lower_bound_check(h, next);
  }
  if (in_use_bit_set(next)) {
    // An in-use successor's size word, too, is one a chunk can have; one
    // overwritten by the block before it often is not, and taking a free
    // chunk for an in-use one would leave it in its bin beside p.
    if constexpr (checks == successor_checks::of_free) {
      if ((next->size_word & size_word_bits_never_set) != 0) [[unlikely]]
        corruption_found();
    }
    set_free_with_footer(p, size);
    return merge_result::to_place;
  }
  if (next == h->top) {
    size_t ts = h->top_size += size;
    h->top = p;
    store_size_word(p, ts | prev_in_use_bit);
    if (p == h->spare) {
      h->spare = nullptr;
      h->spare_size = 0;
    }
    return merge_result::joined_top;
  }
  if (next == h->spare) {
    size_t ss = h->spare_size += size;
    h->spare = p;
    store_size_word(p, ss | prev_in_use_bit);
    chunk_at(p, ss)->prior_size = ss;
    return merge_result::done;
  }
  size_t next_size = free_successor_check(h, next);
  unlink_free_chunk(h, next, next_size);
  size += next_size;
  store_size_word(p, size | prev_in_use_bit);
  chunk_at(p, size)->prior_size = size;
  if (p == h->spare) {
    h->spare_size = size;
    return merge_result::done;
  }
  return merge_result::to_place;
}

// Whose block a release gives back: any caller's, or one the container
// extension handed out, whose chunk size then comes off the extension's
// byte counter.
enum class block_owner : bool { heap, extension };

// Free one block of heap h; the caller holds the lock. A top grown past
// trim_trigger is trimmed; a large chunk entering a tree bin adds to the
// heap's freed count and counts down to the next scan for empty mapped
// segments.
template <block_owner owner = block_owner::heap>
[[gnu::always_inline]] inline void release_block(heap_state* h, void* mem) {
  chunk* p = chunk_of(mem);
  size_t size = size_in_word(caller_chunk_check(h, p));
  if constexpr (owner == block_owner::extension) count_extension_bytes(0 - size);
  switch (coalesce_chunk<successor_checks::of_free>(h, p, size)) {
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
  count_freed(h, size);
  place_large_freed(h, p, size);
}

}  // namespace ko
