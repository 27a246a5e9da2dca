// The heap model: the records every part of the allocator works on, and the
// small operations they all share.
//
// A heap is a sequence of adjacent chunks inside one or more segments. A
// chunk starts at a multiple of 16 and its size is a multiple of 16, at least
// 32 (only fenceposts are 8 bytes). Its first two words are its header:
//
//   prior_size  the previous chunk's size while that chunk is free (its
//               footer); otherwise payload of the previous chunk. For a
//               mapped chunk: its distance from the start of its mapping.
//   size_word   size | flag bits: prev_in_use_bit (1), in_use_bit (2).
//
// The low two bits classify a chunk: in use when they are not 01, free when
// they are 01, mapped (a chunk alone in a mapping of its own) when 00.
//
// This is the only file that knows how a header is packed. Everything else
// asks it. Nothing here allocates: bin links, tree links and older segment
// records all live inside the managed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ko {

// ---------------------------------------------------------------------------
// Constants

constexpr size_t alignment = 16;
constexpr size_t chunk_overhead = 8;
constexpr size_t mapped_overhead = 16;
constexpr size_t min_chunk_size = 32;
constexpr size_t max_request = ~size_t(0) - 127;  // 2^64 - 128
constexpr size_t min_large_size = 256;
constexpr size_t max_small_request = 232;
constexpr size_t top_foot_size = 80;
constexpr size_t fencepost_head = 11;
constexpr size_t release_check_rate = 4095;
// Room that new memory must have beyond a request: the top foot and the
// worst alignment gap at its start.
constexpr size_t segment_pad = top_foot_size + alignment;
// A chunk size that no fit test accepts.
constexpr size_t unservable_size = ~size_t(0);
// The largest power of two a size holds: the largest alignment any block
// can have.
constexpr size_t largest_power_of_two = size_t(1) << 63;
// Sizes at or above this cannot be passed to the system safely.
constexpr size_t max_system_length = largest_power_of_two - 1;

constexpr size_t prev_in_use_bit = 1;
constexpr size_t in_use_bit = 2;
constexpr size_t reserved_bit = 4;
constexpr size_t flag_bits = prev_in_use_bit | in_use_bit | reserved_bit;
constexpr size_t in_use_bits = prev_in_use_bit | in_use_bit;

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

struct chunk {
  size_t prior_size;
  size_t size_word;
  chunk* next_free;  // small bins: ring links; meaningful while free
  chunk* prev_free;
};

struct tree_chunk {
  size_t prior_size;
  size_t size_word;
  tree_chunk* next_free;  // ring of chunks of the same size
  tree_chunk* prev_free;
  tree_chunk* child[2];
  tree_chunk* parent;  // root: its root slot; ring member only: null
  uint32_t tree_index;
};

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

static_assert(sizeof(chunk) == 32);
static_assert(sizeof(tree_chunk) == 64);
static_assert(sizeof(segment_record) == 32);
static_assert(sizeof(heap_params) == 48);
static_assert(sizeof(heap_state) == 936);
static_assert(offsetof(heap_state, small_bins) == 72);
static_assert(offsetof(heap_state, first_segment) == 888);
static_assert(offsetof(tree_chunk, tree_index) == 56);

// ---------------------------------------------------------------------------
// Globals

extern heap_params mparams;
extern heap_state _gm_;
extern uint32_t malloc_global_mutex;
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
[[gnu::always_inline]] inline bool in_heap_range(const void* a) {
  uintptr_t d = reinterpret_cast<uintptr_t>(a);
  bool inside;
  // A misaligned address moves its low bits to the top, out of any span.
  asm("sub %[lowest], %[d]\n\t"
      "ror $4, %[d]\n\t"
      "cmp %[units], %[d]"
      : [d] "+r"(d), "=@ccb"(inside)
      : [lowest] "m"(global_heap_range.lowest), [units] "m"(global_heap_range.units)
      : "cc");
  return inside;
}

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
// Chunk format

// What a size word says, for readers that must read a header exactly once.
constexpr size_t size_in_word(size_t w) { return w & ~flag_bits; }
constexpr bool word_reads_free(size_t w) { return (w & in_use_bits) == prev_in_use_bit; }
constexpr bool word_is_mapped(size_t w) { return (w & in_use_bits) == 0; }
// Usable bytes of an in-use chunk: an ordinary chunk may also use the
// prior_size word of its successor; a mapped chunk may not.
constexpr size_t usable_size_in_word(size_t w) {
  return size_in_word(w) - (word_is_mapped(w) ? mapped_overhead : chunk_overhead);
}

inline size_t size_of(const chunk* p) { return size_in_word(p->size_word); }
inline size_t size_of(const tree_chunk* p) { return size_in_word(p->size_word); }
inline chunk* chunk_at(void* base, size_t offset) {
  return reinterpret_cast<chunk*>(static_cast<char*>(base) + offset);
}
inline chunk* chunk_back(void* base, size_t offset) {
  return reinterpret_cast<chunk*>(static_cast<char*>(base) - offset);
}
inline chunk* chunk_after(chunk* p) { return chunk_at(p, size_of(p)); }
inline void* block_of(chunk* p) { return reinterpret_cast<char*>(p) + 16; }
inline chunk* chunk_of(const void* block) {
  return reinterpret_cast<chunk*>(const_cast<char*>(static_cast<const char*>(block)) - 16);
}
inline tree_chunk* as_tree(chunk* p) { return reinterpret_cast<tree_chunk*>(p); }
inline chunk* as_chunk(tree_chunk* p) { return reinterpret_cast<chunk*>(p); }
inline char* address_of(const void* p) { return const_cast<char*>(static_cast<const char*>(p)); }

inline bool prev_in_use(const chunk* p) { return p->size_word & prev_in_use_bit; }
inline bool in_use_bit_set(const chunk* p) { return p->size_word & in_use_bit; }
inline bool reads_free(const chunk* p) { return word_reads_free(p->size_word); }
inline bool is_mapped(const chunk* p) { return word_is_mapped(p->size_word); }
inline size_t usable_size_of(const chunk* p) { return usable_size_in_word(p->size_word); }

// Hand out chunk p of size s whole: both in-use bits, and the successor
// learns that its predecessor is in use.
inline void use_whole(chunk* p, size_t s) {
  p->size_word = s | in_use_bits;
  chunk_at(p, s)->size_word |= prev_in_use_bit;
}
// Give p size s keeping its own prev_in_use_bit, and mark the successor.
inline void set_in_use_keep_prev(chunk* p, size_t s) {
  p->size_word = (p->size_word & prev_in_use_bit) | s | in_use_bit;
  chunk_at(p, s)->size_word |= prev_in_use_bit;
}
// Make p a free chunk of size s with its footer and its successor told.
inline void set_free_with_footer(chunk* p, size_t s) {
  p->size_word = s | prev_in_use_bit;
  chunk* n = chunk_at(p, s);
  n->prior_size = s;
  n->size_word &= ~prev_in_use_bit;
}

inline size_t align_up(size_t v, size_t unit) { return (v + unit - 1) & ~(unit - 1); }
inline size_t align_offset(const void* p) {
  return (alignment - (reinterpret_cast<uintptr_t>(p) & (alignment - 1))) & (alignment - 1);
}
// The first chunk position at or after a: a rounded up to a multiple of 16.
inline chunk* chunk_at_or_after(void* a) { return chunk_at(a, align_offset(a)); }
inline bool is_power_of_two(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Request bytes to chunk size. The caller rejects requests at or above
// max_request first.
constexpr size_t chunk_size_for_request(size_t n) {
  return n < min_chunk_size - chunk_overhead - 1 ? min_chunk_size
                                                 : (n + chunk_overhead + alignment - 1) & ~(alignment - 1);
}
static_assert(chunk_size_for_request(0) == 32 && chunk_size_for_request(24) == 32);
static_assert(chunk_size_for_request(25) == 48 && chunk_size_for_request(232) == 240);
static_assert(chunk_size_for_request(233) == 256);

// ---------------------------------------------------------------------------
// Checks

// Links and chunks below the heap's lowest address cannot be the heap's own:
// following them would write anywhere.
// Read as one whole word: the thread cache's free path reads it without the
// heap's lock, while a growth under the lock may lower it.
inline bool passes_lower_bound(const heap_state* h, const void* a) {
  return address_of(a) >= __atomic_load_n(&h->lowest_address, __ATOMIC_RELAXED);
}
inline void lower_bound_check(const heap_state* h, const void* a) {
  if (!passes_lower_bound(h, a)) [[unlikely]] corruption_found();
}

// The low four bits of the size word of a chunk in use are 0 (mapped), 2 or
// 3: sizes are multiples of 16 and reserved_bit is never set. In one test:
// flipping in_use_bit maps exactly those three onto 0 to 2.
constexpr bool in_use_size_word(size_t w) { return ((w & 15) ^ in_use_bit) <= 2; }
static_assert(in_use_size_word(0) && in_use_size_word(2) && in_use_size_word(3));
static_assert(!in_use_size_word(1) && !in_use_size_word(4) && !in_use_size_word(8 | in_use_bits));
// Bits that no size word of a chunk in a segment has (fenceposts aside).
constexpr size_t size_word_bits_never_set = reserved_bit | (alignment >> 1);

// A chunk handed in by a caller must be one of the heap's in-use chunks:
// one below the heap, or one whose header reads free (a block freed twice),
// would have the heap write over memory it does not own. Its size word must
// also be one that a chunk in use can have, for a size no larger than all
// the memory the heap holds: a header overwritten by the block before it,
// or a pointer into the middle of a block, rarely passes.
inline void caller_chunk_check(const heap_state* h, const chunk* p) {
  lower_bound_check(h, p);
  size_t w = p->size_word;
  if (!in_use_size_word(w) || size_in_word(w) > __atomic_load_n(&h->footprint, __ATOMIC_RELAXED)) [[unlikely]]
    corruption_found();
}

// The chunk after an in-use chunk p lies above it (a size of 0, or one that
// wraps, does not) and knows p in use; otherwise p's header is corrupt.
inline void successor_check(const chunk* p, const chunk* next) {
  if (!(p < next) || !prev_in_use(next)) [[unlikely]] corruption_found();
}

// A free chunk reached through a footer (the prior_size of its successor)
// has the header that the footer promises: that size, prev_in_use_bit, and
// nothing else. A stale footer, left inside a chunk that has since merged
// into its neighbours (a block freed twice), points at a chunk whose header
// says otherwise.
inline void free_predecessor_check(const heap_state* h, const chunk* prev, size_t prev_size) {
  if (!passes_lower_bound(h, prev) || prev->size_word != (prev_size | prev_in_use_bit)) [[unlikely]]
    corruption_found();
}

// A free chunk reached through its header (as the successor of another)
// has a size word that a chunk can have and a footer that repeats its size.
// A stale header left inside a larger free chunk (a block freed twice) does
// not, and neither does one that the block before it overwrote. Returns the
// chunk's size.
inline size_t free_successor_check(const heap_state* h, chunk* next) {
  size_t w = next->size_word;
  size_t next_size = size_in_word(w);
  if ((w & size_word_bits_never_set) != 0 || next_size > h->footprint ||
                           chunk_at(next, next_size)->prior_size != next_size) [[unlikely]]
    corruption_found();
  return next_size;
}

// A chunk whose header reads mapped must describe a mapping of its own: it
// starts on a page, holds whole pages, and ends in the trailer the mapping
// was made with. A zeroed or foreign header reads as mapped too; unmapping
// what it describes would take pages from under a live block or a stack.
// Out of line: only the rare unmapping and remapping paths call it.
void mapped_chunk_check(chunk* p, size_t size);

// ---------------------------------------------------------------------------
// Bin indexes

inline unsigned small_bin_index(size_t s) { return static_cast<unsigned>(s >> 3); }
inline bool is_small(size_t s) { return s < min_large_size; }

inline unsigned tree_bin_index(size_t s) {
  size_t x = s >> 8;
  if (x == 0) return 0;
  if (x > 0xFFFF) return tree_bin_count - 1;
  unsigned k = 31u - static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(x)));
  return (k << 1) + static_cast<unsigned>((s >> (k + 7)) & 1);
}
inline unsigned tree_branch_shift(unsigned i) {
  return i == tree_bin_count - 1 ? 0 : 57 - (i >> 1);
}

// The sentinel of small bin i: a pseudo-chunk whose link words are
// small_bins[2i+2] and small_bins[2i+3].
inline chunk* sentinel(heap_state* h, unsigned i) {
  return reinterpret_cast<chunk*>(&h->small_bins[i << 1]);
}

// ---------------------------------------------------------------------------
// Small bins (last in, first out)

inline void small_bin_push(heap_state* h, chunk* p, size_t s) {
  unsigned i = small_bin_index(s);
  chunk* b = sentinel(h, i);
  chunk* f = b;
  if (!(h->small_map & (1u << i))) {
    h->small_map |= 1u << i;
  } else {
    f = b->next_free;
    lower_bound_check(h, f);
  }
  b->next_free = p;
  f->prev_free = p;
  p->next_free = f;
  p->prev_free = b;
}

inline void small_bin_remove(heap_state* h, chunk* p, size_t s) {
  unsigned i = small_bin_index(s);
  chunk* f = p->next_free;
  chunk* b = p->prev_free;
  chunk* sent = sentinel(h, i);
  if (f != sent && (!passes_lower_bound(h, f) || f->prev_free != p)) corruption_found();
  if (f == b) {
    h->small_map &= ~(1u << i);
    return;
  }
  if (b != sent && (!passes_lower_bound(h, b) || b->next_free != p)) corruption_found();
  f->prev_free = b;
  b->next_free = f;
}

inline chunk* small_bin_pop(heap_state* h, unsigned i) {
  chunk* b = sentinel(h, i);
  chunk* p = b->next_free;
  chunk* f = p->next_free;
  if (f == b) {
    h->small_map &= ~(1u << i);
  } else {
    if (!passes_lower_bound(h, f) || f->prev_free != p) corruption_found();
    f->prev_free = b;
    b->next_free = f;
  }
  return p;
}

inline void reset_small_bins(heap_state* h) {
  for (unsigned i = 0; i < small_bin_count; ++i) {
    chunk* b = sentinel(h, i);
    b->next_free = b->prev_free = b;
  }
}

// ---------------------------------------------------------------------------
// Tree bins (out of line: heap_model.cpp)

void tree_bin_insert(heap_state* h, tree_chunk* x, size_t s);
void tree_bin_remove(heap_state* h, tree_chunk* x);

inline void insert_free_chunk(heap_state* h, chunk* p, size_t s) {
  if (is_small(s))
    small_bin_push(h, p, s);
  else
    tree_bin_insert(h, as_tree(p), s);
}
inline void unlink_free_chunk(heap_state* h, chunk* p, size_t s) {
  if (is_small(s))
    small_bin_remove(h, p, s);
  else
    tree_bin_remove(h, as_tree(p));
}

// ---------------------------------------------------------------------------
// Spare and top

// Make c the spare chunk; the old spare, always small here, enters its bin.
inline void replace_spare(heap_state* h, chunk* c, size_t s) {
  if (h->spare_size != 0) small_bin_push(h, h->spare, h->spare_size);
  h->spare = c;
  h->spare_size = s;
}

// Make the region [p, p + n) the top chunk. The start is aligned up to 16 and
// the size rounded down to a multiple of 16, so that memory arriving with an
// odd start or end never puts low bits into the top's flag bits; the few
// bytes this leaves at the end are simply not used.
inline void set_top(heap_state* h, void* p, size_t n) {
  size_t off = align_offset(p);
  chunk* t = chunk_at_or_after(p);
  n = (n - off) & ~(alignment - 1);
  h->top = t;
  h->top_size = n;
  t->size_word = n | prev_in_use_bit;
  chunk_at(t, n)->size_word = top_foot_size;
  h->trim_trigger = current_trim_threshold();
  // Every segment has held the top at some time, so the top's ends over
  // time bound every chunk of the heap.
  if (h == &_gm_) widen_global_range(address_of(t), address_of(t) + n + top_foot_size);
}

// ---------------------------------------------------------------------------
// Segments

inline bool segment_holds(const segment_record* s, const void* a) {
  return s->base <= address_of(a) && address_of(a) < s->base + s->size;
}
inline segment_record* segment_containing(heap_state* h, const void* a) {
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next)
    if (segment_holds(s, a)) return s;
  return nullptr;
}
inline bool holds_segment_record(heap_state* h, const segment_record* seg) {
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next)
    if (segment_holds(seg, s)) return true;
  return false;
}
inline chunk* first_chunk_of(const segment_record* s) { return chunk_at_or_after(s->base); }

// ---------------------------------------------------------------------------
// Parameters

int init_mparams();
// Read on every growth and trim, without a lock: the tuning call may change
// it at any time, and each growth or trim decides once.
inline bool may_use_break() { return __atomic_load_n(&mparams.use_break, __ATOMIC_RELAXED) != 0; }
[[gnu::always_inline]] inline void ensure_params() {
  if (__atomic_load_n(&mparams.magic, __ATOMIC_ACQUIRE) == 0) [[unlikely]] init_mparams();
}

// ---------------------------------------------------------------------------
// Locks: a 32-bit spin word, taken by atomic exchange, released by a full
// fence and a store of 0.

int spin_acquire_lock(uint32_t* word);

[[gnu::always_inline]] inline void acquire_word(uint32_t* word) {
  if (__atomic_exchange_n(word, 1u, __ATOMIC_ACQUIRE) != 0) [[unlikely]] spin_acquire_lock(word);
}
[[gnu::always_inline]] inline void release_word(uint32_t* word) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
}
// A heap's flags are tested for use_lock before its lock is held, while a
// holder of the lock may change other bits of the same word (direct mapping
// switched, contiguous growth given up). Both sides therefore treat the word
// atomically: a whole-word load here, atomic bit changes below.
[[gnu::always_inline]] inline uint32_t heap_flags_unlocked(const heap_state* h) {
  return __atomic_load_n(&h->flags, __ATOMIC_RELAXED);
}
inline void set_heap_flags(heap_state* h, uint32_t bits) { __atomic_fetch_or(&h->flags, bits, __ATOMIC_RELAXED); }
inline void clear_heap_flags(heap_state* h, uint32_t bits) { __atomic_fetch_and(&h->flags, ~bits, __ATOMIC_RELAXED); }
[[gnu::always_inline]] inline void acquire_heap_lock(heap_state* h) {
  if (heap_flags_unlocked(h) & use_lock) acquire_word(&h->lock);
}
[[gnu::always_inline]] inline void release_heap_lock(heap_state* h) {
  if (heap_flags_unlocked(h) & use_lock) release_word(&h->lock);
}

// Holds a heap's lock for one scope.
struct heap_lock_guard {
  heap_state* h;
  explicit heap_lock_guard(heap_state* heap) : h(heap) { acquire_heap_lock(h); }
  ~heap_lock_guard() { release_heap_lock(h); }
  heap_lock_guard(const heap_lock_guard&) = delete;
  heap_lock_guard& operator=(const heap_lock_guard&) = delete;
};

inline heap_state* heap_of(void* msp) { return static_cast<heap_state*>(msp); }
inline bool is_global(const heap_state* h) { return h == &_gm_; }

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
