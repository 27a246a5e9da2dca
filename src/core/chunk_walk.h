// The walk over a heap's chunks in address order, for the queries that sum
// up what the heap holds (the statistics of the extension and of the
// drop-in replacement). The caller holds the heap's lock.
//
// A segment is walked from its first chunk up to the top, in the segment
// that holds the top, or up to the fenceposts that close an older segment.
// Each step follows a size word, so a corrupt header would send the walk
// anywhere: a size of 0 never advances (a walk under the heap's lock that
// never ends), and a size that leaves the segment reads memory that is not
// the heap's. The walk therefore never takes such a step: a header whose
// size no chunk can have, a chunk that passes the top or the end of its
// segment, or a segment without its closing fenceposts means the heap's
// bookkeeping is corrupt, and the walk ends the process as every integrity
// check does.
#pragma once

#include "core/heap_model.h"

namespace ko {

// Calls visit(p, size, free) for every chunk of segment s of heap h in
// address order, the top and the closing fenceposts excepted; free tells
// whether the chunk's header reads free. The top must be set.
template <class Visit>
inline void walk_segment_chunks(const heap_state* h, const segment_record* s, Visit visit) {
  char* base = s->base;
  char* end = base + s->size;
  chunk* p = first_chunk_of(s);
  if (end < base || address_of(p) < base) [[unlikely]] corruption_found();  // the record wraps
  char* top = address_of(h->top);
  // In the top's segment every chunk lies below the top and the walk lands
  // on it exactly; an older segment ends in a fencepost, whose size word
  // must lie inside the segment. Either way the header read next lies below
  // the limit.
  const bool holds_top = segment_holds(s, h->top);
  char* limit = holds_top ? top : end;
  for (;;) {
    char* a = address_of(p);
    if (holds_top && a == top) return;
    if (a + 16 > limit) [[unlikely]] corruption_found();
    size_t w = p->size_word;
    if (!holds_top && w == fencepost_head) return;
    size_t size = size_in_word(w);
    if (size < min_chunk_size || (size & (alignment - 1)) != 0 ||
                             size > static_cast<size_t>(limit - a)) [[unlikely]]
      corruption_found();
    visit(p, size, word_reads_free(w));
    p = chunk_at(p, size);
  }
}

}  // namespace ko
