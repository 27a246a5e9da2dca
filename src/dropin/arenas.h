// The arenas: more than one heap behind the thread caches.
//
// With one heap, every cache miss and every spill of every thread takes the
// same lock. Once a third thread uses a cache, the replacement sets up
// arenas: locked heaps of the engine, each on a fixed 4 GiB share of one
// span of address space reserved at once (its pages are backed only once
// written), up to one per CPU the process may use and at most max_arenas
// heaps with the global heap. Each thread's cache takes its blocks from one
// heap, given out in turn as threads switch their caches on: the first two
// threads, and every n-th after them, the global heap itself, so that a
// program with one thread, or with a thread that works and one that waits
// for it, runs as before (its medium blocks and its large ones then share
// one heap and reuse each other's freed memory: apart, a thread's
// power-law run of 16 B to 8 MiB took 50,000 page faults instead of 30,000).
//
// A block's heap follows from its address (global_heap_for): the arenas'
// span holds only arena chunks, and every other block is the global heap's.
// Whichever thread frees a block, it goes back to the heap it came from;
// the caches sort what they give back by heap and take each heap's lock
// once per batch. Arenas serve only small and medium requests and never map
// a chunk of their own: large, aligned and zeroed requests of more than the
// cache holds go to the global heap. An arena that runs out of its share
// sends its thread's requests to the global heap.
//
// An arena never gives its share back to the system: its top is never
// trimmed. Its footprint, in the statistics, is what it has used: its
// memory up to its top.
//
// KOMALLOC_ARENAS, or mallopt's M_ARENA_MAX before a third thread
// allocates, sets the number of heaps (1: the global heap alone). The
// arenas are not set up where reserving their span would take from what
// the program may use: under an address space limit, or where the system
// charges every mapping against a strict commit limit.
#pragma once

#include "core/heap_model.h"

namespace ko::dropin {

// mallopt's M_ARENA_MAX: the number of heaps, the global heap included (at
// most max_arenas), for the arenas about to be set up; false once they are
// (their span is reserved for good) or for 0.
bool set_heap_count(unsigned n);

// The heap a thread whose cache is switching on takes its blocks from.
heap_state* heap_for_new_thread();

// The distance from the global heap's span record to the span record of
// heap h's memory (0 for the global heap), for the thread cache's check of
// its own heap's blocks.
int32_t home_offset_of(const heap_state* h);

// Heaps by index: 0 is the global heap, 1 to heap_count() - 1 the arenas.
unsigned heap_count();
inline heap_state* heap_at(unsigned i) { return i == 0 ? &_gm_ : global_arenas.heaps[i - 1]; }
// The index of the heap a block belongs to.
inline unsigned heap_index_of(const void* mem) {
  arena_span_place at = place_in_arena_span(mem);
  return at.inside ? arena_number(at.distance) : 0;
}

// What an arena has used of its share for blocks: its memory between its
// own state (the first chunk of its share) and its top.
inline size_t arena_extent(const heap_state* h) {
  chunk* state = chunk_of(const_cast<heap_state*>(h));
  return static_cast<size_t>(reinterpret_cast<char*>(h->top) - reinterpret_cast<char*>(chunk_after(state)));
}

}  // namespace ko::dropin
