// Trimming: giving the top's surplus back to the system, and unmapping
// mapped segments that hold nothing but one free chunk.
//
// Trimming decides how much; the platform module performs. A break segment
// is shrunk only while the heap may use the break, and only when nobody has
// moved the break since the heap grew it; a mapped segment only when no
// segment record of the heap lies inside it.
#include "core/export.h"
#include "core/platform.h"
#include "release/release.h"

#include "komalloc.h"
#include "mspace.h"

namespace ko {

namespace {

// Give back extra bytes (a multiple of unit, the growth unit this trim
// read) from the end of the top's segment; returns what was given back.
size_t shrink_top_segment(heap_state* h, size_t extra, size_t unit) {
  segment_record* sp = segment_containing(h, h->top);
  if (sp == nullptr || (sp->flags & external_segment)) return 0;
  if (sp->flags & use_map) {
    if (extra > sp->size || holds_segment_record(h, sp)) return 0;
    if (os_remap(sp->base, sp->size, sp->size - extra, 0) != map_failed) return extra;
    if (os_unmap(sp->base + sp->size - extra, extra) == 0) return extra;
    return 0;
  }
  // A break segment left over from before the break was handed to another
  // allocator keeps its size: that allocator may move the break above ours
  // between our look at it and our move of it, and lowering it then would
  // take memory from under its blocks.
  if (!may_use_break()) return 0;
  if (extra >= max_system_length) extra = largest_power_of_two - unit;
  size_t released = 0;
  acquire_word(&malloc_global_mutex);
  char* old_break = static_cast<char*>(os_sbrk(0));
  if (old_break == sp->base + sp->size) {
    char* r = static_cast<char*>(os_sbrk(-static_cast<intptr_t>(extra)));
    if (r != break_failed) {
      // The move itself tells where it left the break: extra bytes below
      // where it found it. Everything from there up to the segment's end is
      // gone from the heap, whatever a later look at the break would show:
      // another party may have taken those pages since, and they are then
      // its own.
      char* new_break = r - extra;
      if (new_break < old_break) released = static_cast<size_t>(old_break - new_break);
      if (released > extra) released = extra;
    }
  }
  release_word(&malloc_global_mutex);
  return released;
}

}  // namespace

KO_COMMON_PATH int sys_trim(heap_state* h, size_t pad) {
  ensure_params();
  if (pad >= max_request || h->top == nullptr) return 0;
  size_t released = 0;
  if (h->top_size > pad + top_foot_size) {
    size_t unit = current_granularity();
    size_t extra = ((h->top_size - (pad + top_foot_size) + unit - 1) / unit - 1) * unit;
    if (extra != 0) released = shrink_top_segment(h, extra, unit);
    if (released != 0) {
      segment_record* sp = segment_containing(h, h->top);
      sp->size -= released;
      sub_footprint(h, released);
      set_top(h, h->top, h->top_size - released);
    }
  }
  released += release_unused_segments(h);
  if (released == 0 && h->top_size > h->trim_trigger) h->trim_trigger = ~size_t(0);
  return released != 0 ? 1 : 0;
}

size_t release_unused_segments(heap_state* h) {
  size_t released = 0;
  size_t count = 0;
  segment_record* pred = &h->first_segment;
  segment_record* sp = pred->next;
  while (sp != nullptr) {
    char* base = sp->base;
    size_t size = sp->size;
    segment_record* next = sp->next;
    ++count;
    if ((sp->flags & use_map) && !(sp->flags & external_segment)) {
      chunk* p = first_chunk_of(sp);
      size_t psize = size_of(p);
      if (reads_free(p) && reinterpret_cast<char*>(p) + psize >= base + size - top_foot_size) {
        tree_chunk* tp = as_tree(p);
        if (p == h->spare) {
          h->spare = nullptr;
          h->spare_size = 0;
        } else {
          tree_bin_remove(h, tp);
        }
        if (os_unmap(base, size) == 0) {
          released += size;
          sub_footprint(h, size);
          pred->next = next;
        } else {
          tree_bin_insert(h, tp, psize);
        }
      }
    }
    if (pred->next == sp) pred = sp;
    sp = next;
  }
  h->release_countdown = count > release_check_rate ? count : release_check_rate;
  return released;
}

int trim_heap(heap_state* h, size_t pad) {
  ensure_params();
  heap_lock_guard lock(h);
  return sys_trim(h, pad);
}

}  // namespace ko

using namespace ko;

KO_EXPORT int komalloc_trim(size_t pad) { return trim_heap(&_gm_, pad); }

KO_EXPORT int mspace_trim(mspace msp, size_t pad) { return trim_heap(heap_of(msp), pad); }
