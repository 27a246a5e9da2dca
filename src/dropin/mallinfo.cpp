// The query and tuning calls programs make on the C library's
// malloc: mallopt, mallinfo2 and mallinfo, malloc_stats.
//
// The figures come from one walk of each heap under its lock: every chunk
// of every segment up to the top, or up to the fenceposts that close an
// older segment. Directly mapped chunks lie in no segment; their bytes are
// what the footprint holds beyond the segments. Their number is not kept
// anywhere, so mallinfo's hblks stays 0. The figures of the heaps (the
// global heap and the arenas) are summed.
//
// To a heap, a block waiting in a thread's cache or in the depot is a chunk
// in use: mallinfo2 counts it so, as the C library counts the blocks of
// its own thread caches. The statistics report tells them apart: what the
// caches hold, as their counters have it, is taken out of what is in use.
#include "dropin/depot.h"
#include "dropin/dropin.h"

#include "dropin/arenas.h"
#include "dropin/purge.h"

#include "core/chunk_walk.h"
#include "core/export.h"
#include "core/text_line.h"
#include "heaps/tuning.h"

#include <climits>
#include <cstdio>
#include <malloc.h>

namespace ko::dropin {

namespace {

struct heap_figures {
  size_t footprint = 0;      // everything held from the system
  size_t max_footprint = 0;  // the most ever held
  size_t segments = 0;       // bytes in segments (the rest: mapped chunks)
  size_t free_bytes = 0;     // free chunks, the top included
  size_t free_chunks = 0;    // their number, the top included
  size_t top = 0;            // the top, which a trim can give back
  size_t in_use_chunks = 0;  // chunks in use in the segments, cached ones included

  heap_figures& operator+=(const heap_figures& o) {
    footprint += o.footprint;
    max_footprint += o.max_footprint;
    segments += o.segments;
    free_bytes += o.free_bytes;
    free_chunks += o.free_chunks;
    top += o.top;
    in_use_chunks += o.in_use_chunks;
    return *this;
  }
  // Chunks directly mapped, with their mappings' overhead.
  size_t mapped() const { return footprint - segments; }
};

// What heap h holds, read under its lock. An arena counts what it has used
// of its share, its memory below its top: the rest of the share is address
// space set aside, never written, and the top is never given back.
heap_figures read_figures(heap_state* h) {
  heap_lock_guard lock(h);
  heap_figures f;
  // An arena's own state is the first chunk of its share, outside what it
  // has used: not counted in use.
  chunk* own_state = is_global(h) ? nullptr : chunk_of(h);
  auto visit = [&f, own_state](chunk* p, size_t size, bool free) {
    if (!free) {
      if (p != own_state) f.in_use_chunks += size;
      return;
    }
    f.free_bytes += size;
    ++f.free_chunks;
  };
  if (!is_global(h)) {
    size_t used = arena_extent(h);
    f.footprint = used;
    f.max_footprint = used;
    f.segments = used;
    walk_segment_chunks(h, &h->first_segment, visit);
    return f;
  }
  f.footprint = h->footprint;
  f.max_footprint = h->max_footprint;
  if (h->top == nullptr) return f;
  f.top = h->top_size;
  f.free_bytes = h->top_size;
  f.free_chunks = 1;
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next) {
    f.segments += s->size;
    walk_segment_chunks(h, s, visit);
  }
  return f;
}

// The figures of every heap the replacement serves from, summed: one heap
// after another, each under its own lock.
heap_figures read_all_figures() {
  ensure_params();
  heap_figures total;
  for (unsigned i = 0, n = heap_count(); i < n; ++i) total += read_figures(heap_at(i));
  return total;
}

struct mallinfo2 figures_as_mallinfo2() {
  heap_figures f = read_all_figures();
  struct mallinfo2 m = {};
  m.arena = f.segments;
  m.ordblks = f.free_chunks;
  m.hblkhd = f.footprint - f.segments;
  m.usmblks = f.max_footprint;
  m.uordblks = f.segments - f.free_bytes;
  m.fordblks = f.free_bytes;
  m.keepcost = f.top;
  return m;
}

int clamped(size_t v) { return v > size_t(INT_MAX) ? INT_MAX : static_cast<int>(v); }

// The growth unit for a pad of the C library's M_TOP_PAD: the smallest
// power of two at or above it, at least a page.
size_t growth_unit_for_pad(int pad) {
  ensure_params();
  size_t v = static_cast<size_t>(pad);
  if (v <= mparams.page_size) return mparams.page_size;
  return is_power_of_two(v) ? v : size_t(1) << (64 - __builtin_clzll(v));
}

}  // namespace

// The report: which process, the settings in effect, then what the heaps
// hold from the system and what becomes of it. In use are the blocks the
// program holds, mapped ones included; cached, the blocks it freed that
// wait in the thread caches and the depot for its next requests; free, the
// heaps' free chunks and tops. What is left of the system bytes is the
// heaps' own bookkeeping (the fenceposts and records of segments, the
// headers and ends of the mappings). The counters of the caches are read
// after the heaps, without stopping their threads: in a program that is
// busy meanwhile, in use is a moment's estimate, and never taken below 0.
void print_statistics(int fd) {
  heap_figures f = read_all_figures();
  size_t cached = bytes_in_thread_caches() + depot_held_bytes();
  size_t held = f.in_use_chunks + f.mapped();
  size_t in_use = held > cached ? held - cached : 0;
  print_process_line(fd, "statistics");
  text_line line;
  line.add("settings:").write_out(fd);
  print_settings(fd);
  line.add("max system bytes = ").add(f.max_footprint, 10).write_out(fd);
  line.add("system bytes     = ").add(f.footprint, 10).write_out(fd);
  line.add("in use bytes     = ").add(in_use, 10).write_out(fd);
  line.add("cached bytes     = ").add(cached, 10).write_out(fd);
  line.add("free bytes       = ").add(f.free_bytes, 10).write_out(fd);
}

}  // namespace ko::dropin

using namespace ko;
using namespace ko::dropin;

// M_TRIM_THRESHOLD and M_MMAP_THRESHOLD set our thresholds; M_TOP_PAD (how
// much more than asked the heap takes from the system) becomes the growth
// unit: the power of two at or above the pad, at least a page. The C
// library's other parameters have no counterpart here and give 0.
//
// As in the C library, setting the trim or map threshold, the top pad or
// the most mappings fixes both thresholds where they are: they no longer
// follow the mapped blocks freed.
KO_EXPORT int mallopt(int parameter, int value) noexcept {
  switch (parameter) {
    case M_TRIM_THRESHOLD:
      keep_thresholds_fixed();
      return change_param(KO_M_TRIM_THRESHOLD, tuning_value(value));
    case M_MMAP_THRESHOLD:
      keep_thresholds_fixed();
      return change_param(KO_M_MMAP_THRESHOLD, tuning_value(value));
    case M_TOP_PAD:
      keep_thresholds_fixed();
      if (value < 0) return 0;
      keep_growth_unit();
      return change_param(KO_M_GRANULARITY, growth_unit_for_pad(value));
    case M_MMAP_MAX:
      keep_thresholds_fixed();
      return 0;
    case M_ARENA_MAX:
      return value >= 1 && set_heap_count(static_cast<unsigned>(value)) ? 1 : 0;
    case KO_M_PURGE_DELAY:
      return value >= 0 && set_purge_delay(static_cast<uint64_t>(value)) ? 1 : 0;
    default:
      return 0;
  }
}

KO_EXPORT struct mallinfo2 mallinfo2() noexcept { return figures_as_mallinfo2(); }

// The old form: every figure is an int, and one beyond its range reads as
// INT_MAX.
KO_EXPORT struct mallinfo mallinfo() noexcept {
  struct mallinfo2 m2 = figures_as_mallinfo2();
  struct mallinfo m = {};
  m.arena = clamped(m2.arena);
  m.ordblks = clamped(m2.ordblks);
  m.hblkhd = clamped(m2.hblkhd);
  m.usmblks = clamped(m2.usmblks);
  m.uordblks = clamped(m2.uordblks);
  m.fordblks = clamped(m2.fordblks);
  m.keepcost = clamped(m2.keepcost);
  return m;
}

KO_EXPORT void malloc_stats() noexcept { print_statistics(STDERR_FILENO); }

// The C library's XML report, in its shape, with the global heap's figures:
// one heap, its segments as the heap's system bytes, its free chunks (the
// top included) as the "rest", and the bytes of its blocks mapped alone as
// "mmap" (their number is not kept: count 0). The figures are read under
// the lock and written after it, so that the stream may allocate. Options
// other than 0 are refused with EINVAL, as the C library refuses them.
KO_EXPORT int malloc_info(int options, FILE* stream) noexcept {
  if (options != 0) {
    errno = EINVAL;
    return -1;
  }
  // One heap element per heap, as the C library writes one per arena, then
  // the totals.
  // Every figure is read before anything is written: the stream's first
  // write may allocate its buffer.
  ensure_params();
  heap_figures each[max_arenas + 1];
  heap_figures f;
  unsigned n = heap_count();
  for (unsigned i = 0; i < n; ++i) f += each[i] = read_figures(heap_at(i));
  fprintf(stream, "<malloc version=\"1\">\n");
  for (unsigned i = 0; i < n; ++i) {
    const heap_figures& h = each[i];
    fprintf(stream,
            "<heap nr=\"%u\">\n"
            "<sizes>\n"
            "</sizes>\n"
            "<total type=\"fast\" count=\"0\" size=\"0\"/>\n"
            "<total type=\"rest\" count=\"%zu\" size=\"%zu\"/>\n"
            "<system type=\"current\" size=\"%zu\"/>\n"
            "<system type=\"max\" size=\"%zu\"/>\n"
            "<aspace type=\"total\" size=\"%zu\"/>\n"
            "<aspace type=\"mprotect\" size=\"%zu\"/>\n"
            "</heap>\n",
            i, h.free_chunks, h.free_bytes, h.segments, h.max_footprint, h.segments, h.segments);
  }
  fprintf(stream,
          "<total type=\"fast\" count=\"0\" size=\"0\"/>\n"
          "<total type=\"rest\" count=\"%zu\" size=\"%zu\"/>\n"
          "<total type=\"mmap\" count=\"0\" size=\"%zu\"/>\n"
          "<system type=\"current\" size=\"%zu\"/>\n"
          "<system type=\"max\" size=\"%zu\"/>\n"
          "<aspace type=\"total\" size=\"%zu\"/>\n"
          "<aspace type=\"mprotect\" size=\"%zu\"/>\n"
          "</malloc>\n",
          f.free_chunks, f.free_bytes, f.mapped(), f.footprint, f.max_footprint, f.footprint, f.footprint);
  return 0;
}
