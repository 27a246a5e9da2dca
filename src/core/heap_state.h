// The heap's state: the records of a heap, its segments and the global
// parameters, the globals, and the footprint bookkeeping.
//
// Nothing here allocates: bin links, tree links and older segment records
// all live inside the managed memory.
#pragma once

#include "core/chunk_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ko {

// ---------------------------------------------------------------------------
// Constants

constexpr size_t release_check_rate = 4095;
// Room that new memory must have beyond a request: the top foot and the
// worst alignment gap at its start.
constexpr size_t segment_pad = top_foot_size + alignment;

// Heap flags.
constexpr uint32_t use_map = 1;
constexpr uint32_t use_lock = 2;
constexpr uint32_t non_contiguous = 4;
// Segment flags (use_map also marks a mapped segment).
constexpr uint32_t break_memory = 0;
constexpr uint32_t external_segment = 8;

constexpr unsigned small_bin_count = 32;
constexpr unsigned tree_bin_count = 32;

constexpr uint32_t default_magic_mix = 0x58d2a7c5u;

// ---------------------------------------------------------------------------
// Records

struct segment_record {
  char* base;
  size_t size;
  segment_record* next;
  uint32_t flags;
};

struct heap_params {
  size_t magic;
  size_t page_size;
  size_t granularity;
  size_t map_threshold;
  size_t trim_threshold;
  uint32_t default_flags;
  // Whether any heap may move the program break (1) or must take all its
  // memory from mappings (0). The break belongs to the process's malloc:
  // another allocator moving it too cannot be kept in step with us.
  uint32_t use_break;
};

struct heap_state {
  uint32_t small_map;
  uint32_t tree_map;
  size_t spare_size;
  size_t top_size;
  char* lowest_address;
  chunk* spare;
  chunk* top;
  size_t trim_trigger;
  size_t release_countdown;
  size_t magic;
  chunk* small_bins[(small_bin_count + 1) * 2];
  tree_chunk* tree_bins[tree_bin_count];
  size_t footprint;
  size_t max_footprint;
  size_t footprint_limit;
  uint32_t flags;
  uint32_t lock;
  segment_record first_segment;
  void* ext_pointer;
  size_t ext_size;
};

static_assert(sizeof(segment_record) == 32);
static_assert(sizeof(heap_params) == 48);
static_assert(sizeof(heap_state) == 936);
static_assert(offsetof(heap_state, small_bins) == 72);
static_assert(offsetof(heap_state, first_segment) == 888);

// ---------------------------------------------------------------------------
// Globals

extern heap_params mparams;
extern heap_state _gm_;
extern uint32_t malloc_global_mutex;

// The locked mspaces, linked through their ext_pointer, so that a fork can
// hold every one of their locks (heap_model.cpp); the list has a lock of
// its own. Created heaps join it, destroyed ones leave it.
extern heap_state* locked_heaps;
extern uint32_t locked_heaps_lock;
void register_locked_heap(heap_state* h);
void unregister_locked_heap(heap_state* h);
extern uint64_t s_allocated_memory;

// The span of addresses the global heap's memory has ever covered, for the
// checks of the replacement's thread cache, which run without the heap's
// lock: every ordinary chunk of the global heap lies inside it (it only
// widens, so a chunk handed out once stays inside). On a cache line of its
// own, which only a growth of the heap writes, so that reading it on every
// cached request shares nothing with the heap's busy words.
//
// The span is [lowest, lowest + 16 units): one subtraction, one rotation
// and one comparison test that an address lies inside it and is 16-aligned
// (in_heap_range). Written under the heap's lock; read without it. Every
// state a reader can see covers every earlier one: a growth upwards only
// raises units, and a lowering of lowest first raises units to keep the old
// end, then publishes lowest, which a reader loads before units.
struct alignas(64) heap_range {
  char* lowest;  // 0 until the heap has memory
  size_t units;
};
extern heap_range global_heap_range;
// Widens the span to cover [from, to); the caller holds the heap's lock.
void widen_global_range(char* from, char* to);

// The two words are read straight from memory as operands of the
// subtraction and the comparison: each is one aligned load, whole as an
// atomic load is, and the loads stay in this order (lowest first, as x86
// keeps loads in order), which the compiler would otherwise only promise
// for atomic loads kept in registers, one instruction more each.
[[gnu::always_inline]] inline bool in_range(const heap_range& r, const void* a) {
  uintptr_t d = reinterpret_cast<uintptr_t>(a);
  bool inside;
  // A misaligned address moves its low bits to the top, out of any span.
  asm("sub %[lowest], %[d]\n\t"
      "ror $4, %[d]\n\t"
      "cmp %[units], %[d]"
      : [d] "+r"(d), "=@ccb"(inside)
      : [lowest] "m"(r.lowest), [units] "m"(r.units)
      : "cc");
  return inside;
}
[[gnu::always_inline]] inline bool in_heap_range(const void* a) { return in_range(global_heap_range, a); }

// Heaps that serve the global heap's small and medium requests on behalf
// of threads: the malloc replacement's arenas, each a locked heap on a
// fixed share of one span of address space reserved at once, so that a
// block's heap follows from its address alone (global_heap_for). The span
// is empty (units 0) unless the replacement sets arenas up; a block outside
// it is the global heap's. Set once: the heaps first, then the span's base,
// then its units with release order, before any arena serves a block; read
// without a lock (units with acquire order, before the rest).
constexpr unsigned max_arenas = 16;
constexpr unsigned arena_share_shift = 32;  // each arena's share: 4 GiB
struct alignas(64) arena_span {
  char* base;
  size_t units;  // the span's length in units of 16 bytes
  heap_state* heaps[max_arenas];
};
extern arena_span global_arenas;

// Where a lies against the arenas' span: its distance from the span's
// base, and whether it is inside the span and 16-aligned (one subtraction,
// one rotation and one comparison, as in_heap_range).
struct arena_span_place {
  uintptr_t distance;
  bool inside;
};
[[gnu::always_inline]] inline arena_span_place place_in_arena_span(const void* a) {
  size_t units = __atomic_load_n(&global_arenas.units, __ATOMIC_ACQUIRE);
  char* base = __atomic_load_n(&global_arenas.base, __ATOMIC_RELAXED);
  uintptr_t d = reinterpret_cast<uintptr_t>(a) - reinterpret_cast<uintptr_t>(base);
  return {d, ((d >> 4) | (d << 60)) < units};
}
[[gnu::always_inline]] inline bool in_arena_span(const void* a) { return place_in_arena_span(a).inside; }
// The number of the arena whose share lies at this distance from the
// span's base: 1 for the first (0 is the global heap's number).
constexpr unsigned arena_number(uintptr_t distance) { return static_cast<unsigned>(distance >> arena_share_shift) + 1; }

// The tuning words of mparams change by the mallopt calls at any time and
// without a lock, while heaps read them in the middle of their work. Both
// sides treat each as one whole word: relaxed atomic stores there, these
// relaxed loads here. Any value a heap sees is one that was set, and an
// operation that needs one several times reads it once.
inline size_t tuning_word(const size_t& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
inline size_t current_granularity() { return tuning_word(mparams.granularity); }
inline size_t current_map_threshold() { return tuning_word(mparams.map_threshold); }
inline size_t current_trim_threshold() { return tuning_word(mparams.trim_threshold); }

// The container extension's count of the chunk bytes it has handed out and
// not taken back. Changed only under the global heap's lock; read without it
// as one whole word, so every change is one whole-word store.
inline void count_extension_bytes(size_t delta) {
  __atomic_store_n(&s_allocated_memory, s_allocated_memory + delta, __ATOMIC_RELAXED);
}

// Every integrity check ends here: the heap's bookkeeping is corrupt and
// nothing can be trusted, so nothing is repaired and nothing is printed.
[[noreturn, gnu::cold]] inline void corruption_found() { abort(); }

// ---------------------------------------------------------------------------
// Heaps

inline heap_state* heap_of(void* msp) { return static_cast<heap_state*>(msp); }
inline bool is_global(const heap_state* h) { return h == &_gm_; }

// The heap a block handed out on behalf of the global heap belongs to: the
// arena whose share holds it, or the global heap itself.
[[gnu::always_inline]] inline heap_state* global_heap_for(const void* a) {
  size_t units = __atomic_load_n(&global_arenas.units, __ATOMIC_ACQUIRE);
  char* base = __atomic_load_n(&global_arenas.base, __ATOMIC_RELAXED);
  uintptr_t d = reinterpret_cast<uintptr_t>(a) - reinterpret_cast<uintptr_t>(base);
  if (d / alignment < units) [[unlikely]]
    return global_arenas.heaps[d >> arena_share_shift];
  return &_gm_;
}

// Footprint bookkeeping shared by every road that obtains or gives back
// system memory. The footprint queries read these words without the heap's
// lock, so each change stores the whole word atomically: a reader sees the
// value before or after it, never a torn one.
inline void add_footprint(heap_state* h, size_t bytes) {
  size_t f = h->footprint + bytes;
  __atomic_store_n(&h->footprint, f, __ATOMIC_RELAXED);
  if (f > h->max_footprint) __atomic_store_n(&h->max_footprint, f, __ATOMIC_RELAXED);
}
inline void sub_footprint(heap_state* h, size_t bytes) {
  __atomic_store_n(&h->footprint, h->footprint - bytes, __ATOMIC_RELAXED);
}
inline void lower_lowest_address(heap_state* h, char* a) {
  if (h->lowest_address == nullptr || a < h->lowest_address) __atomic_store_n(&h->lowest_address, a, __ATOMIC_RELAXED);
  if (is_global(h)) widen_global_range(a, a);
}
// True when growing the footprint by bytes would wrap or pass a set limit.
// The limit may be set by another thread without the lock: read it once.
inline bool exceeds_footprint_limit(const heap_state* h, size_t bytes) {
  size_t limit = __atomic_load_n(&h->footprint_limit, __ATOMIC_RELAXED);
  if (limit == 0) return false;
  size_t f = h->footprint + bytes;
  return f <= h->footprint || f > limit;
}


}  // namespace ko
