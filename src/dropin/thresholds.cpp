// How the replacement sets the global heap's thresholds and growth unit,
// where the engine's defaults suit a library called by name but not a
// process's malloc.
//
// The map threshold follows the blocks the program uses. A block above it
// gets a mapping of its own, whose pages fault in afresh each time; a
// program that frees such a block will likely ask for one like it again.
// So when a mapped block is freed, later requests up to its size are served
// from the heap, where freed memory is reused without new faults, and the
// trim threshold rises to trim_per_map times the map threshold, so that the
// top does not give back at once what such a block just freed. Blocks above
// largest_adaptive_threshold stay mapped. As soon as the program sets
// either threshold itself (mallopt, the environment, or komallopt), both
// stay where they are from then on.
//
// The heap grows and shrinks in units of default_growth_unit rather than a
// page, so that a heap refilling after a trim calls brk once per 128 KiB
// rather than once per page, as the C library's top pad does; the top keeps
// less than one unit after a trim.
#include "dropin/dropin.h"

#include "heaps/tuning.h"

namespace ko::dropin {

namespace {

constexpr size_t largest_adaptive_threshold = size_t(32) << 20;
constexpr size_t default_growth_unit = size_t(128) << 10;
// The trim threshold is kept at this many times the map threshold: with
// blocks of many MiB coming and going, a top that gives back all but twice
// the largest block still returns what the next one needs (ten times the
// page faults of this factor, on four live blocks of up to 32 MiB).
constexpr size_t trim_per_map = 4;

// Whether the thresholds still follow the mapped blocks freed, and the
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
void keep_growth_unit() { __atomic_store_n(&growth_unit_chosen, true, __ATOMIC_RELAXED); }

void set_up_heap_policy() {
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

void mapped_block_freed(size_t size) {
  if (!__atomic_load_n(&adaptive, __ATOMIC_RELAXED) || size > largest_adaptive_threshold) return;
  if (map_threshold_set == 0) return;  // before start-up
  size_t map = read_parameter(&mparams.map_threshold);
  size_t trim = read_parameter(&mparams.trim_threshold);
  if (map != map_threshold_set || trim != trim_threshold_set) {
    keep_thresholds_fixed();
    return;
  }
  if (size < map) return;
  // Requests of this chunk size and below now come from the heap.
  map_threshold_set = size + alignment;
  change_param(KO_M_MMAP_THRESHOLD, map_threshold_set);
  if (trim_threshold_set < trim_per_map * map_threshold_set) {
    trim_threshold_set = trim_per_map * map_threshold_set;
    change_param(KO_M_TRIM_THRESHOLD, trim_threshold_set);  // the top's trigger follows on its next change
  }
}

}  // namespace ko::dropin
