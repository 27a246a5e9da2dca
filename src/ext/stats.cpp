// Statistics and checks of the container extension: the heap's footprint
// and the bytes in use found by walking it, the extension's byte counter,
// the sizes of one block, and trimming and tuning in the extension's names.
//
// The walking queries hold the global heap's lock and take time in
// proportion to the number of chunks; leak checks read the counter, one
// word, without any lock.
#include "core/chunk_walk.h"
#include "core/export.h"
#include "core/heap_model.h"
#include "heaps/tuning.h"
#include "release/release.h"

#include "komalloc.h"
#include "orvik_cont.h"

namespace ko {

namespace {

// The free chunks met by walking every segment of the heap (a walk that
// meets a corrupt header ends the process). Mapped chunks lie in no
// segment and are never met.
struct free_tally {
  size_t bytes = 0;
  size_t count = 0;
};

free_tally walk_free_chunks(heap_state* h) {
  free_tally t;
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next)
    walk_segment_chunks(h, s, [&t](chunk*, size_t size, bool free) {
      if (!free) return;
      t.bytes += size;
      ++t.count;
    });
  return t;
}

// Of the footprint, the top and the foot after it are free; so is what the
// walk finds free.
inline size_t footprint_not_top(const heap_state* h) { return h->footprint - (h->top_size + top_foot_size); }

}  // namespace

}  // namespace ko

using namespace ko;

KO_EXPORT extension_stats orvik_cont_malloc_stats(void) {
  ensure_params();
  heap_lock_guard lock(&_gm_);
  extension_stats r{0, 0, 0};
  if (_gm_.top != nullptr) {
    r.peak_footprint = _gm_.max_footprint;
    r.current_footprint = _gm_.footprint;
    r.bytes_in_use = footprint_not_top(&_gm_) - walk_free_chunks(&_gm_).bytes;
  }
  return r;
}

// The bytes in use less a further top_foot_size for every free chunk. Many
// small free chunks between small blocks would take that below zero; the
// result then stays at 0 rather than wrapping to an absurd count.
KO_EXPORT size_t orvik_cont_allocated_memory(void) {
  ensure_params();
  heap_lock_guard lock(&_gm_);
  if (_gm_.top == nullptr) return 0;
  free_tally t = walk_free_chunks(&_gm_);
  size_t in_use = footprint_not_top(&_gm_) - t.bytes;
  size_t extra;
  if (__builtin_mul_overflow(t.count, top_foot_size, &extra) || extra > in_use) return 0;
  return in_use - extra;
}

KO_EXPORT size_t orvik_cont_in_use_memory(void) { return __atomic_load_n(&s_allocated_memory, __ATOMIC_RELAXED); }

KO_EXPORT int orvik_cont_all_deallocated(void) {
  return __atomic_load_n(&s_allocated_memory, __ATOMIC_RELAXED) == 0 ? 1 : 0;
}

KO_EXPORT int orvik_cont_malloc_check(void) {
  ensure_params();
  return 1;
}

KO_EXPORT size_t orvik_cont_footprint(void) { return __atomic_load_n(&_gm_.footprint, __ATOMIC_RELAXED); }

// Only the block's own header is read, without the lock, as one whole word.
// A neighbour's release may change its prev_in_use_bit meanwhile, but of an
// in-use chunk the answer depends only on its size and in_use_bit, which
// nobody else changes.
KO_EXPORT size_t orvik_cont_size(const void* block) {
  return block == nullptr ? 0 : usable_size_in_word(load_size_word(chunk_of(block)));
}

KO_EXPORT size_t orvik_cont_chunksize(const void* block) {
  return block == nullptr ? 0 : size_in_word(load_size_word(chunk_of(block)));
}

KO_EXPORT int orvik_cont_trim(size_t pad) { return trim_heap(&_gm_, pad); }

KO_EXPORT int orvik_cont_mallopt(int parameter, int value) { return change_param(parameter, tuning_value(value)); }
