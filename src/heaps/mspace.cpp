// Separate heaps: creation on mapped memory or on a caller's buffer,
// destruction as a whole, and the switch for direct mapping.
//
// An mspace is the address of its heap_state, which lives as the payload of
// the first chunk of the memory it manages: [gap 0..15][state chunk 944]
// [top ...][top foot 80].
#include "core/export.h"
#include "core/platform.h"
#include "core/heap_model.h"
#include "heaps/fixed_heap.h"

#include "mspace.h"

#include <cstring>

namespace ko {

constexpr size_t state_chunk_size = chunk_size_for_request(sizeof(heap_state));
static_assert(state_chunk_size == 944);
// Room every mspace needs besides its top: the state chunk and the top foot.
constexpr size_t mspace_overhead = state_chunk_size + top_foot_size;
static_assert(mspace_overhead == 1024);

namespace {

heap_state* init_user_heap(char* base, size_t length, uint32_t segment_flags, int locked, bool joins_fork = false) {
  chunk* sc = chunk_at_or_after(base);
  heap_state* h = static_cast<heap_state*>(block_of(sc));
  memset(h, 0, state_chunk_size);
  store_size_word(sc, state_chunk_size | in_use_bits);
  h->lowest_address = base;
  h->footprint = h->max_footprint = length;
  h->first_segment.base = base;
  h->first_segment.size = length;
  h->first_segment.flags = segment_flags;
  h->release_countdown = release_check_rate;
  h->magic = mparams.magic;
  h->flags = mparams.default_flags | non_contiguous;
  if (locked)
    h->flags |= use_lock;
  else
    h->flags &= ~use_lock;
  reset_small_bins(h);
  char* top = reinterpret_cast<char*>(sc) + state_chunk_size;
  set_top(h, top, static_cast<size_t>(base + length - top) - top_foot_size);
  // A locked heap on memory of its own joins the fork's list. One on a
  // caller's buffer does not: the caller may reuse the buffer without
  // destroying the heap, and a fork must never write into it then.
  if (locked && (joins_fork || !(segment_flags & external_segment))) register_locked_heap(h);
  return h;
}

}  // namespace

heap_state* make_fixed_heap(char* base, size_t length) {
  ensure_params();
  heap_state* h = init_user_heap(base, length, external_segment, 1, true);
  // Never more memory than it was given, and never a mapping of its own:
  // every chunk it hands out lies inside [base, base + length).
  h->footprint_limit = length;
  clear_heap_flags(h, use_map);
  return h;
}

}  // namespace ko

using namespace ko;

KO_EXPORT mspace create_mspace(size_t capacity, int locked) {
  ensure_params();
  if (capacity >= size_t(0) - mspace_overhead - mparams.page_size) return nullptr;
  size_t unit = current_granularity();
  size_t length = capacity == 0 ? unit : align_up(capacity + mspace_overhead, unit);
  // A granularity above the page size can make the rounding wrap to 0.
  if (length < capacity) return nullptr;
  char* base = static_cast<char*>(os_map(length));
  if (base == map_failed) return nullptr;
  return init_user_heap(base, length, use_map, locked);
}

KO_EXPORT mspace create_mspace_with_base(void* base, size_t capacity, int locked) {
  ensure_params();
  if (capacity <= mspace_overhead || capacity >= size_t(0) - mspace_overhead - mparams.page_size) return nullptr;
  // The alignment gap comes off the capacity; what is left must still hold
  // the state chunk, the top foot and a top whose size, rounded down to a
  // multiple of 16, is not zero.
  size_t gap = align_offset(base);
  if (capacity < gap + mspace_overhead + alignment) return nullptr;
  return init_user_heap(static_cast<char*>(base), capacity, external_segment, locked);
}

KO_EXPORT size_t destroy_mspace(mspace msp) {
  heap_state* h = heap_of(msp);
  // Out of the fork's list (if it is in it) before its memory goes.
  if (heap_flags_unlocked(h) & use_lock) unregister_locked_heap(h);
  size_t freed = 0;
  segment_record* sp = &h->first_segment;
  while (sp != nullptr) {
    // Read the record first: unmapping may remove the memory it lives in.
    char* base = sp->base;
    size_t size = sp->size;
    uint32_t flags = sp->flags;
    segment_record* next = sp->next;
    if ((flags & (use_map | external_segment)) == use_map && os_unmap(base, size) == 0) freed += size;
    sp = next;
  }
  return freed;
}

KO_EXPORT int mspace_track_large_chunks(mspace msp, int enable) {
  heap_state* h = heap_of(msp);
  heap_lock_guard lock(h);
  int was_off = (h->flags & use_map) ? 0 : 1;
  if (enable)
    clear_heap_flags(h, use_map);
  else
    set_heap_flags(h, use_map);
  return was_off;
}
