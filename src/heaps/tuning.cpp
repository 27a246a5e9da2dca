// Tuning of the global parameters, footprint figures and limits, and usable
// sizes.
//
// None of these takes a heap lock. A footprint figure is one word that the
// engine changes under the heap's lock; a query reads it whole, with a
// relaxed atomic load, and may see the value from just before or just after
// a concurrent change. The parameters are single words of mparams that every
// heap reads on its next use; nothing already set up is redone.
#include "heaps/tuning.h"

#include "core/export.h"
#include "core/heap_model.h"

#include "komalloc.h"
#include "mspace.h"

namespace ko {

namespace {

inline size_t read_word(const size_t* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }
inline void write_word(size_t* w, size_t v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

}  // namespace

KO_COMMON_PATH int change_param(int number, size_t v) {
  ensure_params();
  switch (number) {
    case KO_M_TRIM_THRESHOLD:
      write_word(&mparams.trim_threshold, v);
      return 1;
    case KO_M_GRANULARITY:
      // Growth and trimming work in whole units, and a unit below the page
      // size could not be mapped or given back.
      if (v < mparams.page_size || !is_power_of_two(v)) return 0;
      write_word(&mparams.granularity, v);
      return 1;
    case KO_M_MMAP_THRESHOLD:
      write_word(&mparams.map_threshold, v);
      return 1;
    case KO_M_USE_BREAK:
      if (v > 1) return 0;
      __atomic_store_n(&mparams.use_break, static_cast<uint32_t>(v), __ATOMIC_RELAXED);
      return 1;
    default:
      return 0;
  }
}

namespace {

// 0 means no limit; so does the all-ones value, and so does any limit that
// wraps when rounded up to whole growth units.
size_t store_footprint_limit(heap_state* h, size_t limit) {
  size_t v = limit == ~size_t(0) ? 0 : align_up(limit, current_granularity());
  write_word(&h->footprint_limit, v);
  return v;
}

size_t read_footprint_limit(const heap_state* h) {
  size_t v = read_word(&h->footprint_limit);
  return v == 0 ? ~size_t(0) : v;
}

}  // namespace

// Works for a block of any heap: only the block's own header is read, as
// one whole word, without a lock. A neighbour's release may change that
// header's prev_in_use_bit meanwhile, but of an in-use chunk the answer
// depends only on its size and its in_use_bit, which nobody else changes.
KO_COMMON_PATH size_t block_usable_size(const void* mem) {
  if (mem == nullptr) return 0;
  size_t w = load_size_word(chunk_of(mem));
  return word_reads_free(w) ? 0 : usable_size_in_word(w);
}

}  // namespace ko

using namespace ko;

KO_EXPORT int komallopt(int parameter, int value) { return change_param(parameter, tuning_value(value)); }
KO_EXPORT int mspace_mallopt(int parameter, int value) { return change_param(parameter, tuning_value(value)); }

KO_EXPORT size_t komalloc_footprint(void) { return read_word(&_gm_.footprint); }
KO_EXPORT size_t komalloc_max_footprint(void) { return read_word(&_gm_.max_footprint); }
KO_EXPORT size_t komalloc_footprint_limit(void) { return read_footprint_limit(&_gm_); }
KO_EXPORT size_t komalloc_set_footprint_limit(size_t bytes) {
  ensure_params();
  return store_footprint_limit(&_gm_, bytes);
}

KO_EXPORT size_t mspace_footprint(mspace msp) { return read_word(&heap_of(msp)->footprint); }
KO_EXPORT size_t mspace_max_footprint(mspace msp) { return read_word(&heap_of(msp)->max_footprint); }
KO_EXPORT size_t mspace_footprint_limit(mspace msp) { return read_footprint_limit(heap_of(msp)); }
KO_EXPORT size_t mspace_set_footprint_limit(mspace msp, size_t bytes) {
  return store_footprint_limit(heap_of(msp), bytes);
}

KO_EXPORT size_t komalloc_usable_size(const void* block) { return block_usable_size(block); }
KO_EXPORT size_t mspace_usable_size(const void* block) { return block_usable_size(block); }
