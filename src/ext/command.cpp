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

#include <cerrno>

namespace ko {

namespace {

constexpr unsigned growth_bits = cmd_grow_forward | cmd_grow_backward;
constexpr unsigned shrink_bits = cmd_shrink | cmd_shrink_probe;

// The second attempt of a new block, at the least size, after the preferred
// size could not be had: out of line, it is the rare road.
[[gnu::noinline]] void* allocate_least(size_t limit_bytes) { return allocate_in_heap(&_gm_, limit_bytes); }

// A new block for the command, counted: the preferred size, else the least
// when it is less. A relocatable container's large block is first sought
// as a mapping with room to grow. The caller holds the global heap's lock.
[[gnu::always_inline]] inline void* new_counted_block(size_t limit_bytes, size_t preferred_bytes,
                                                      size_t* received_bytes, bool with_room = false) {
  void* p = nullptr;
  if (with_room && preferred_bytes < max_request) p = map_block_with_room(chunk_size_for_request(preferred_bytes));
  if (p == nullptr) p = allocate_in_heap(&_gm_, preferred_bytes);
  if (p == nullptr) [[unlikely]] {
    if (limit_bytes == preferred_bytes) return nullptr;
    p = allocate_least(limit_bytes);
    if (p == nullptr) return nullptr;
  }
  chunk* c = chunk_of(p);
  count_extension_bytes(size_of(c));
  *received_bytes = usable_size_of(c);
  return p;
}

// The move of a relocatable container's block that could not grow where it
// lies: a mapped block's pages go to a new mapping of the preferred size,
// else the least (room.cpp). A block that holds limit_bytes already is kept.
// The block, moved or kept, counted; or null with nothing changed.
void* move_counted_block(void* block, size_t limit_bytes, size_t preferred_bytes, size_t* received_bytes) {
  chunk* p = chunk_of(block);
  size_t w = caller_chunk_check(&_gm_, p);
  if (!word_is_mapped(w) || limit_bytes >= max_request || preferred_bytes >= max_request) return nullptr;
  if (usable_size_in_word(w) >= limit_bytes) {
    *received_bytes = usable_size_in_word(w);
    return block;
  }
  chunk* q = move_mapped_block(p, chunk_size_for_request(limit_bytes), chunk_size_for_request(preferred_bytes));
  if (q == nullptr) return nullptr;
  count_extension_bytes(size_of(q) - size_in_word(w));
  *received_bytes = usable_size_of(q);
  return block_of(q);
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

  // A block of the malloc replacement's arenas is never grown in place: the
  // extension works in the global heap alone.
  const bool may_grow = reuse_block != nullptr && (command & growth_bits) != 0 && !in_arena_span(reuse_block);
  const bool relocatable = (command & cmd_relocatable) != 0;
  heap_lock_guard lock(&_gm_);
  // A relocatable container's mapped block grows where it lies only to the
  // preferred size at first: a smaller growth in place would come again
  // and again, a system call each time, where one move of its pages gives
  // the whole preferred size. Its header is only peeked at here; the growth
  // checks it before trusting it.
  // Moving it is a forward growth that changes its address: it needs the
  // forward bit.
  const bool may_move = relocatable && may_grow && (command & cmd_grow_forward) != 0;
  const bool moves_first = may_move && word_is_mapped(load_size_word(chunk_of(reuse_block)));
  if (may_grow) {
    if (void* r = internal_grow_both_sides(command, reuse_block, moves_first ? preferred_bytes : limit_bytes,
                                           preferred_bytes, received_bytes, object_size, backward_aim::preferred))
      return {r, 1};
  }
  // Moving pages is cheaper than any copy the caller would make of a new
  // block, so it comes before one.
  if (may_move) {
    if (void* r = move_counted_block(reuse_block, limit_bytes, preferred_bytes, received_bytes))
      return {r, r == reuse_block ? 1 : 2};
  }
  if (command & cmd_new_block) {
    if (void* p = new_counted_block(limit_bytes, preferred_bytes, received_bytes, relocatable)) return {p, 0};
  }
  // Forwards to the least size, for the block that tried only the preferred
  // one above.
  if (moves_first && limit_bytes < preferred_bytes) {
    if (void* r = internal_grow_both_sides(cmd_grow_forward, reuse_block, limit_bytes, preferred_bytes, received_bytes,
                                           object_size, backward_aim::least))
      return {r, 1};
  }
  // Last, backwards to the least size; the forward attempt has been made
  // and nothing since could have made room after the block.
  if (may_grow && (command & cmd_grow_backward)) {
    if (void* r = internal_grow_both_sides(command & ~cmd_grow_forward, reuse_block, limit_bytes, preferred_bytes,
                                           received_bytes, object_size, backward_aim::least))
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

// The command with only cmd_new_block and both sizes n, on its own short
// road: it is the extension's everyday allocation.
KO_EXPORT void* orvik_cont_malloc(size_t bytes) {
  ensure_params();
  heap_lock_guard lock(&_gm_);
  size_t received;
  return new_counted_block(bytes, bytes, &received);
}

// mspace_free_lockless under the lock, with its free inlined here.
// A block that the malloc replacement's arenas handed out was never the
// extension's: it goes back to its arena uncounted.
KO_EXPORT void orvik_cont_free(void* block) {
  if (in_arena_span(block)) [[unlikely]] {
    heap_state* h = global_heap_for(block);
    heap_lock_guard lock(h);
    release_block(h, block);
    return;
  }
  heap_lock_guard lock(&_gm_);
  if (block != nullptr) release_block<block_owner::extension>(&_gm_, block);
}

// One hold of the lock allocates, cuts and counts the block.
KO_EXPORT void* orvik_cont_memalign(size_t bytes, size_t alignment) {
  // Every block is 16-aligned already; only larger alignments are cut out.
  size_t cut = alignment <= ko::alignment ? 0 : cut_alignment(alignment, bytes);
  if (alignment > ko::alignment && cut == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  ensure_params();
  heap_state* h = &_gm_;
  heap_lock_guard lock(h);
  void* p = cut == 0 ? allocate_in_heap(h, bytes) : aligned_in_heap(h, cut, bytes);
  if (p != nullptr) count_extension_bytes(size_of(chunk_of(p)));
  return p;
}
