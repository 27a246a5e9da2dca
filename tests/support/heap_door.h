// One door to either family: the global heap (msp null) or an mspace, with
// each operation in the family's own form, so that one test body runs on
// both.
#pragma once

#include "core/heap_model.h"

#include "komalloc.h"
#include "mspace.h"

namespace ko::test {

// Chooses the family on each call by testing msp, the door's only state, so a default-made door
// drives the global heap and setting msp redirects later calls. The door neither creates nor
// destroys the mspace, which must outlive its use here. A block goes back through a door with the
// same msp that gave it, since free and the resizing calls choose by msp and not by the block.
struct heap_door {
  mspace msp = nullptr;

  // Gives the state the operations below act on, so that heap_problems can check the same heap.
  heap_state* heap() const { return msp ? heap_of(msp) : &_gm_; }
  void* alloc(size_t n) const { return msp ? mspace_malloc(msp, n) : komalloc(n); }
  void free(void* p) const { msp ? mspace_free(msp, p) : kofree(p); }
  int trim(size_t pad) const { return msp ? mspace_trim(msp, pad) : komalloc_trim(pad); }
  void* zeroed(size_t count, size_t size) const { return msp ? mspace_calloc(msp, count, size) : kocalloc(count, size); }
  void* aligned(size_t a, size_t n) const { return msp ? mspace_memalign(msp, a, n) : komemalign(a, n); }
  void* resize(void* p, size_t n) const { return msp ? mspace_realloc(msp, p, n) : korealloc(p, n); }
  void* resize_in_place(void* p, size_t n) const {
    return msp ? mspace_realloc_in_place(msp, p, n) : korealloc_in_place(p, n);
  }
  void** group_zeroed(size_t n, size_t size, void** array) const {
    return msp ? mspace_independent_calloc(msp, n, size, array) : koindependent_calloc(n, size, array);
  }
  void** group(size_t n, const size_t* sizes, void** array) const {
    return msp ? mspace_independent_comalloc(msp, n, sizes, array) : koindependent_comalloc(n, sizes, array);
  }
  size_t bulk_free(void** array, size_t n) const { return msp ? mspace_bulk_free(msp, array, n) : kobulk_free(array, n); }
  size_t footprint() const { return msp ? mspace_footprint(msp) : komalloc_footprint(); }
  size_t max_footprint() const { return msp ? mspace_max_footprint(msp) : komalloc_max_footprint(); }
};

}  // namespace ko::test
