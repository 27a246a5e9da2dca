// The allocation command of the container extension and the simple entry
// points built on it. A container offers its block and two sizes; under one
// hold of the global heap's lock the command tries, in a fixed order, to grow
// that block, to hand out a new one, and last to grow the block backwards to
// the least size. Every block it hands out is counted in s_allocated_memory.
#include "ext/extension.h"

#include "alloc/allocate.h"
#include "core/export.h"
#include "release/release.h"
#include "resize/resize.h"

#include "orvik_cont.h"

namespace ko {

namespace {

constexpr unsigned growth_bits = cmd_grow_forward | cmd_grow_backward;
constexpr unsigned shrink_bits = cmd_shrink | cmd_shrink_probe;

// A new block for the command, counted: the preferred size, else the least.
// The caller holds the global heap's lock.
void* new_counted_block(size_t limit_bytes, size_t preferred_bytes, size_t* received_bytes) {
  heap_state* h = &_gm_;
  void* p = allocate_in_heap(h, preferred_bytes);
  if (p == nullptr) p = allocate_in_heap(h, limit_bytes);
  if (p == nullptr) return nullptr;
  chunk* c = chunk_of(p);
  count_extension_bytes(size_of(c));
  *received_bytes = usable_size_of(c);
  return p;
}

// The command itself; the exported entry points below are thin doors into
// it.
command_result allocation_command(unsigned command, size_t object_size, size_t limit_bytes, size_t preferred_bytes,
                                  size_t* received_bytes, void* reuse_block) {
  ensure_params();
  // A shrink is the whole command; it takes the lock itself.
  if (command & shrink_bits) {
    int shrunk = shrink_block(reuse_block, preferred_bytes, limit_bytes, received_bytes, command & cmd_shrink);
    return {shrunk ? reuse_block : nullptr, 0};
  }
  *received_bytes = 0;
  if (preferred_bytes < limit_bytes) return {nullptr, 0};

  const bool may_grow = reuse_block != nullptr && (command & growth_bits) != 0;
  heap_lock_guard lock(&_gm_);
  if (may_grow) {
    if (void* r = internal_grow_both_sides(command, reuse_block, limit_bytes, preferred_bytes, received_bytes,
                                           object_size, 1))
      return {r, 1};
  }
  if (command & cmd_new_block) {
    if (void* p = new_counted_block(limit_bytes, preferred_bytes, received_bytes)) return {p, 0};
  }
  if (may_grow) {
    if (void* r = internal_grow_both_sides(command, reuse_block, limit_bytes, preferred_bytes, received_bytes,
                                           object_size, 0))
      return {r, 1};
  }
  return {nullptr, 0};
}

}  // namespace

}  // namespace ko

using namespace ko;

KO_EXPORT command_result orvik_cont_allocation_command(unsigned command, size_t object_size, size_t limit_bytes,
                                                       size_t preferred_bytes, size_t* received_bytes,
                                                       void* reuse_block) {
  return allocation_command(command, object_size, limit_bytes, preferred_bytes, received_bytes, reuse_block);
}

KO_EXPORT void* orvik_cont_alloc(size_t limit_bytes, size_t preferred_bytes, size_t* received_bytes) {
  return allocation_command(cmd_new_block, 1, limit_bytes, preferred_bytes, received_bytes, nullptr).block;
}

KO_EXPORT void* orvik_cont_malloc(size_t bytes) {
  size_t received;
  return allocation_command(cmd_new_block, 1, bytes, bytes, &received, nullptr).block;
}

KO_EXPORT void orvik_cont_free(void* block) {
  heap_lock_guard lock(&_gm_);
  mspace_free_lockless(block);
}

KO_EXPORT void* orvik_cont_memalign(size_t bytes, size_t alignment) {
  ensure_params();
  heap_state* h = &_gm_;
  // Every block is 16-aligned already; only larger alignments are cut out.
  void* p = alignment <= ko::alignment ? locked_allocate(h, bytes) : internal_memalign(h, alignment, bytes);
  if (p != nullptr) {
    heap_lock_guard lock(h);
    count_extension_bytes(size_of(chunk_of(p)));
  }
  return p;
}
