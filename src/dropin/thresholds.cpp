// How the replacement sets the global heap's thresholds and growth unit,
// where the engine's defaults suit a library called by name but not a
// process's malloc.
//
// The map threshold follows the blocks the program uses. A block above it
// gets a mapping of its own, whose pages fault in afresh each time; a
// program that frees such a block will likely ask for more like it, and
// larger. So once a mapped block of up to largest_adaptive_threshold is
// freed, every later request up to that bound is served from the heap,
// where freed memory is reused without new faults. Raising the threshold
// only to the block freed would map each new largest block in turn, each
// with its pages faulted afresh and given back, until the largest size is
// reached: with blocks of 256 KiB to 32 MiB that ramp was a third of all
// the faults of a run.
//
// Memory freed in the heap stays there while the top is below the trim
// threshold, so the trim threshold follows the large blocks freed, mapped
// or not: trim_per_map times the largest such block so far, so that the top
// does not give back at once what a block just freed and the next one of
// its size needs. That bounds what the top keeps to four times the largest
// large block freed so far (128 MiB at most); malloc_trim gives all of it
// back.
//
// Blocks above largest_adaptive_threshold stay mapped. As soon as the
// program sets either threshold itself (mallopt, the environment, or
// komallopt), both stay where they are from then on.
//
// The heap grows and shrinks in units of default_growth_unit rather than a
// page, so that a heap refilling after a trim calls brk once per 128 KiB
// rather than once per page, as the C library's top pad does; the top keeps
// less than one unit after a trim.
#include "core/export.h"
#include "dropin/dropin.h"

#include "heaps/tuning.h"

namespace ko::dropin {

namespace {

constexpr size_t largest_adaptive_threshold = size_t(32) << 20;
constexpr size_t default_growth_unit = size_t(128) << 10;
// The trim threshold is kept at this many times the largest large block
// freed: with blocks of many MiB coming and going, a top that gives back
// all but twice the largest block still returns what the next one needs
// (sixteen times the page faults of this factor, on four live blocks of up
// to 32 MiB).
constexpr size_t trim_per_map = 4;

// Whether the thresholds still follow the large blocks freed, and the
// values this layer last gave them: a different value means the program set
// it. Changed under the global heap's lock.
bool adaptive = true;
size_t map_threshold_set = 0;
size_t trim_threshold_set = 0;

// Whether the program chose the growth unit itself (mallopt's M_TOP_PAD).
// It may have done so before this layer's start-up: from the constructor of
// a library that is initialised first, as libraries loaded with the program
// are when this one is preloaded.
bool growth_unit_chosen = false;

size_t read_parameter(const size_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

}  // namespace

void keep_thresholds_fixed() { __atomic_store_n(&adaptive, false, __ATOMIC_RELAXED); }
bool thresholds_follow_mapped_blocks() { return __atomic_load_n(&adaptive, __ATOMIC_RELAXED); }
void keep_growth_unit() { __atomic_store_n(&growth_unit_chosen, true, __ATOMIC_RELAXED); }

KO_COMMON_PATH void set_up_heap_policy() {
  ensure_params();
  {
    heap_lock_guard lock(&_gm_);
    map_threshold_set = read_parameter(&mparams.map_threshold);
    trim_threshold_set = read_parameter(&mparams.trim_threshold);
  }
  // A unit set before start-up stays: by mallopt, or by komallopt, which
  // leaves a unit other than the page size.
  if (!__atomic_load_n(&growth_unit_chosen, __ATOMIC_RELAXED) && current_granularity() == mparams.page_size)
    change_param(KO_M_GRANULARITY, default_growth_unit);
}

namespace {

// False when the program has changed a threshold since this layer last set
// it, or before start-up: the thresholds then stay as they are. Under the
// global heap's lock.
bool still_following() {
  if (!__atomic_load_n(&adaptive, __ATOMIC_RELAXED) || map_threshold_set == 0) return false;
  if (read_parameter(&mparams.map_threshold) != map_threshold_set ||
      read_parameter(&mparams.trim_threshold) != trim_threshold_set) {
    keep_thresholds_fixed();
    return false;
  }
  return true;
}

// The heap's top takes a new trim threshold only when it moves; the block
// being freed may join the top at once, so h's trigger rises now (unless a
// trim that gave nothing back has switched it off).
void raise_trim_threshold(heap_state* h, size_t size) {
  if (trim_threshold_set >= trim_per_map * size) return;
  trim_threshold_set = trim_per_map * size;
  change_param(KO_M_TRIM_THRESHOLD, trim_threshold_set);
  if (h->trim_trigger < trim_threshold_set) h->trim_trigger = trim_threshold_set;
}

}  // namespace

KO_COMMON_PATH void mapped_block_freed(heap_state* h, size_t size) {
  if (size > largest_adaptive_threshold || !still_following()) return;
  if (size >= map_threshold_set) {
    // Requests up to the bound now come from the heap.
    map_threshold_set = largest_adaptive_threshold + alignment;
    change_param(KO_M_MMAP_THRESHOLD, map_threshold_set);
  }
  raise_trim_threshold(h, size);
}

void large_block_freed(heap_state* h, size_t size) {
  if (size > largest_adaptive_threshold || !still_following()) return;
  raise_trim_threshold(h, size);
}

}  // namespace ko::dropin
