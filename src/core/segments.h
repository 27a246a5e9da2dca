// Segments: the stretches of memory a heap holds.
#pragma once

#include "core/heap_state.h"

namespace ko {

// Segments are half-open ranges: base 0x1000 with size 0x1000 holds 0x1fff but not 0x2000, so
// adjacent segments never both claim an address.
inline bool segment_holds(const segment_record* s, const void* a) {
  return s->base <= address_of(a) && address_of(a) < s->base + s->size;
}
inline segment_record* segment_containing(heap_state* h, const void* a) {
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next)
    if (segment_holds(s, a)) return s;
  return nullptr;
}
// Tests where the records themselves lie, seg's own included: unmapping a segment that holds a
// linked record would break the list.
inline bool holds_segment_record(heap_state* h, const segment_record* seg) {
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next)
    if (segment_holds(seg, s)) return true;
  return false;
}
inline chunk* first_chunk_of(const segment_record* s) { return chunk_at_or_after(s->base); }

}  // namespace ko
