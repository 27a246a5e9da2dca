// Obtaining memory from the system.
//
// A large request on a heap that already has memory may get a mapping of
// its own. Otherwise the heap grows: by moving the program break next to the
// top's segment while that works (the top simply grows), else by mapped
// segments for good, and by non-contiguous break growth when mapping fails.
// The break is used only while the parameters allow it (may_use_break):
// when another allocator is the process's malloc, the break is its, and
// every heap grows by mapped segments alone.
// Each road asks for a whole number of growth units first. A unit may be
// more than the system will give (a unit of a GiB under an address space
// limit): the road then asks for what the request needs, in whole pages,
// before the next road is tried, so that a request fails only when the
// system refuses that too.
// New memory extends the top's segment, merges with a segment it ends at, or
// becomes a new segment; the old top's segment is then closed by a record
// chunk and fenceposts so that no merge ever walks past its end. New memory
// may fall short of the request: break memory that another party's move of
// the break set apart from the top's segment, or whose odd start costs
// alignment. It stays in the heap, and growth goes another round.
#include "core/export.h"
#include "alloc/allocate.h"

#include "core/platform.h"

#include <cerrno>

namespace ko {

namespace {

struct new_memory {
  char* base;
  size_t length;
  uint32_t flags;
};

// Rounds of growth one request may take, and how many of them may first try
// the break next to the top. A round after a short one grows from the end
// of the short memory while the break allows; later rounds map, where a
// foreign move of the break cannot cut the memory short.
constexpr int growth_rounds = 4;
constexpr int contiguous_rounds = 2;

// The lengths to ask the system for, to get bytes: a whole number of growth
// units, then, when that is more, the least whole number of pages.
struct growth_lengths {
  size_t length[2];
  int count;
};
growth_lengths lengths_for(size_t bytes, size_t unit) {
  size_t whole = align_up(bytes, unit);
  size_t least = align_up(bytes, mparams.page_size);
  if (least < whole) return {{whole, least}, 2};
  return {{whole, 0}, 1};
}

// A chunk of its own mapping (the mapped layout: core/chunk_format.h).
void* direct_map_chunk(heap_state* h, size_t nb) {
  size_t m = mapping_length_for(0, nb, mparams.page_size);
  if (exceeds_footprint_limit(h, m)) return nullptr;
  if (nb >= m) return nullptr;
  char* mm = static_cast<char*>(os_map(m));
  if (mm == map_failed) return nullptr;
  size_t offset = align_offset(mm);
  chunk* p = chunk_at(mm, offset);
  p->prior_size = offset;
  write_mapped_chunk(p, mapped_chunk_size(m, offset));
  lower_lowest_address(h, mm);
  add_footprint(h, m);
  return block_of(p);
}

// Grow the break next to the top's segment. All sbrk calls of the attempt
// run under malloc_global_mutex. Gives up, and then sets non_contiguous for
// good, when the break cannot grow. Where another party moved the break
// first, the memory lies apart from the top's segment: it is new memory of
// its own, which the caller fits as such, and which may be too short for the
// request (the top already in place was counted towards it).
bool contiguous_attempt(heap_state* h, size_t nb, size_t unit, new_memory* out) {
  segment_record* s0 = h->top != nullptr ? segment_containing(h, h->top) : nullptr;
  acquire_word(&malloc_global_mutex);
  char* b = static_cast<char*>(break_failed);
  size_t s = 0;
  if (s0 == nullptr) {
    char* base = static_cast<char*>(os_sbrk(0));
    if (base != break_failed) {
      size_t lead = 0;
      size_t mis = reinterpret_cast<uintptr_t>(base) & (mparams.page_size - 1);
      if (mis != 0) lead = mparams.page_size - mis;  // end the new break on a page
      growth_lengths l = lengths_for(nb + segment_pad, unit);
      for (int i = 0; i < l.count && b == break_failed; ++i) {
        s = l.length[i] + lead;
        if (s < max_system_length && s > nb && !exceeds_footprint_limit(h, s))
          b = static_cast<char*>(os_sbrk(static_cast<intptr_t>(s)));
      }
    }
  } else {
    // The top already in place counts towards the request.
    growth_lengths l = lengths_for(nb - h->top_size + segment_pad, unit);
    for (int i = 0; i < l.count && b == break_failed; ++i) {
      s = l.length[i];
      if (s < max_system_length) b = static_cast<char*>(os_sbrk(static_cast<intptr_t>(s)));
    }
  }
  bool ok = b != break_failed;
  if (!ok) set_heap_flags(h, non_contiguous);
  release_word(&malloc_global_mutex);
  if (!ok) return false;
  *out = new_memory{b, s, break_memory};
  return true;
}

// A mapped segment for a request of chunk size nb.
bool map_segment(size_t nb, size_t unit, new_memory* out) {
  growth_lengths l = lengths_for(nb + segment_pad, unit);
  for (int i = 0; i < l.count; ++i) {
    char* mm = static_cast<char*>(os_map(l.length[i]));
    if (mm != map_failed) {
      *out = new_memory{mm, l.length[i], use_map};
      return true;
    }
  }
  return false;
}

// Grow the break wherever it now is, when no mapping can be had.
bool non_contiguous_break(size_t nb, size_t unit, new_memory* out) {
  growth_lengths l = lengths_for(nb + segment_pad, unit);
  for (int i = 0; i < l.count; ++i) {
    size_t g = l.length[i];
    if (g >= max_system_length) continue;
    acquire_word(&malloc_global_mutex);
    char* b1 = static_cast<char*>(os_sbrk(static_cast<intptr_t>(g)));
    char* b2 = static_cast<char*>(os_sbrk(0));
    release_word(&malloc_global_mutex);
    if (b1 == break_failed) continue;
    // The move gave [b1, b1 + g). Only that is the heap's: memory above it
    // that another party took before the look belongs to that party, and a
    // break found lower means some of the move's memory was taken back.
    size_t got = g;
    if (b2 != break_failed && b2 < b1 + g) got = b2 > b1 ? static_cast<size_t>(b2 - b1) : 0;
    if (got <= nb + top_foot_size) return false;
    *out = new_memory{b1, got, break_memory};
    return true;
  }
  return false;
}

// Close the old top's segment and make [B, B + L) the newest segment with
// the new top at its start. The old head record moves into an in-use record
// chunk at the end of the old segment, followed by fenceposts; what is left
// of the old top before it becomes an ordinary free chunk.
void link_new_segment(heap_state* h, const new_memory& m) {
  chunk* t0 = h->top;
  char* old_top = reinterpret_cast<char*>(t0);
  segment_record* s = segment_containing(h, t0);
  char* e = s->base + s->size;
  char* r = reinterpret_cast<char*>(align_up(reinterpret_cast<uintptr_t>(e - segment_closing_room), alignment));
  if (r < old_top + min_chunk_size) r = old_top;
  set_top(h, m.base, m.length - top_foot_size);
  chunk* rc = reinterpret_cast<chunk*>(r);
  store_size_word(rc, segment_record_chunk_size | in_use_bits);
  segment_record* copy = reinterpret_cast<segment_record*>(r + 16);
  *copy = h->first_segment;
  h->first_segment.base = m.base;
  h->first_segment.size = m.length;
  h->first_segment.next = copy;
  h->first_segment.flags = m.flags;
  // Fenceposts up to the segment's end, whole words only: nothing is ever
  // written at or past the end of memory the heap owns.
  char* fences = address_of(&chunk_at(rc, segment_record_chunk_size)->size_word);
  for (char* w = fences; w + sizeof(size_t) <= e; w += sizeof(size_t)) *reinterpret_cast<size_t*>(w) = fencepost_head;
  if (r != old_top) {
    size_t free_size = static_cast<size_t>(r - old_top);
    store_size_word(rc, rc->size_word & ~prev_in_use_bit);
    store_size_word(t0, free_size | prev_in_use_bit);
    rc->prior_size = free_size;
    insert_free_chunk(h, t0, free_size);
  }
}

// New memory [B, O) lies right before an existing segment that began at O:
// carve the request from its front; the rest joins the old segment's first
// chunk (the top, the spare, a free chunk, or a new free chunk).
void* carve_before_segment(heap_state* h, char* b, char* o, size_t nb) {
  chunk* p = chunk_at_or_after(b);
  chunk* q = chunk_at_or_after(o);
  size_t rem = static_cast<size_t>(reinterpret_cast<char*>(q) - reinterpret_cast<char*>(p)) - nb;
  chunk* r = chunk_at(p, nb);
  store_size_word(p, nb | in_use_bits);
  if (q == h->top) {
    size_t ts = h->top_size += rem;
    h->top = r;
    store_size_word(r, ts | prev_in_use_bit);
  } else if (q == h->spare) {
    size_t ss = h->spare_size += rem;
    h->spare = r;
    store_size_word(r, ss | prev_in_use_bit);
    chunk_at(r, ss)->prior_size = ss;
  } else {
    if (reads_free(q)) {
      size_t qs = size_of(q);
      unlink_free_chunk(h, q, qs);
      rem += qs;
      q = chunk_at(q, qs);
    }
    store_size_word(q, q->size_word & ~prev_in_use_bit);
    store_size_word(r, rem | prev_in_use_bit);
    q->prior_size = rem;
    insert_free_chunk(h, r, rem);
  }
  return block_of(p);
}

// Fit new memory into the heap; returns the request's block, or null when
// the memory falls short of it (it then stays in the heap).
void* fit_new_memory(heap_state* h, const new_memory& m, size_t nb) {
  add_footprint(h, m.length);
  if (h->top == nullptr) {
    lower_lowest_address(h, m.base);
    h->first_segment.base = m.base;
    h->first_segment.size = m.length;
    h->first_segment.flags = m.flags;
    h->magic = mparams.magic;
    h->release_countdown = release_check_rate;
    reset_small_bins(h);
    if (is_global(h)) {
      set_top(h, m.base, m.length - top_foot_size);
    } else {
      chunk* state_chunk = chunk_of(h);
      char* n = reinterpret_cast<char*>(chunk_after(state_chunk));
      set_top(h, n, static_cast<size_t>(m.base + m.length - n) - top_foot_size);
    }
  } else {
    segment_record* sp = &h->first_segment;
    while (sp != nullptr && sp->base + sp->size != m.base) sp = sp->next;
    if (sp != nullptr && !(sp->flags & external_segment) && (sp->flags & use_map) == m.flags &&
        segment_holds(sp, h->top)) {
      sp->size += m.length;
      set_top(h, h->top, h->top_size + m.length);
    } else {
      lower_lowest_address(h, m.base);
      sp = &h->first_segment;
      while (sp != nullptr && sp->base != m.base + m.length) sp = sp->next;
      // Carving needs the request, a remainder chunk and the alignment of
      // an odd start: memory shorter than that becomes a segment of its own.
      if (sp != nullptr && !(sp->flags & external_segment) && (sp->flags & use_map) == m.flags &&
          m.length >= nb + segment_pad) {
        char* old_base = sp->base;
        sp->base = m.base;
        sp->size += m.length;
        return carve_before_segment(h, m.base, old_base, nb);
      }
      link_new_segment(h, m);
    }
  }
  if (nb < h->top_size) return carve_from_top(h, nb);
  return nullptr;
}

}  // namespace

KO_COMMON_PATH void* sys_alloc(heap_state* h, size_t nb, mapping may) {
  ensure_params();
  if (may == mapping::allowed && (h->flags & use_map) && nb >= current_map_threshold() && h->top_size != 0) {
    void* mem = direct_map_chunk(h, nb);
    if (mem != nullptr) return mem;
  }
  size_t unit = current_granularity();
  size_t g = align_up(nb + segment_pad, unit);
  if (g <= nb) return nullptr;
  bool with_break = may_use_break();
  for (int round = 0; round < growth_rounds; ++round) {
    if (exceeds_footprint_limit(h, g)) return nullptr;
    new_memory m{};
    bool have = false;
    // Without the break, contiguous growth is skipped rather than given up:
    // non_contiguous stays clear, so that growth resumes next to the top's
    // segment if the break is handed back to us.
    if (with_break && round < contiguous_rounds && !(h->flags & non_contiguous))
      have = contiguous_attempt(h, nb, unit, &m);
    if (!have) have = map_segment(nb, unit, &m);
    if (!have && with_break) have = non_contiguous_break(nb, unit, &m);
    if (!have) break;
    if (void* mem = fit_new_memory(h, m, nb)) return mem;
  }
  errno = ENOMEM;
  return nullptr;
}

}  // namespace ko
