// In-place expansion of the container extension: a block grows where it
// lies, forwards into the chunk that follows it, or backwards into the free
// chunk just before it by whole elements. Nothing is copied and nothing is
// allocated; the caller of a backward growth moves its own bytes down.
#include "ext/extension.h"

#include "core/export.h"
#include "resize/resize.h"

#include "orvik_cont.h"

#include <cerrno>

namespace ko {

namespace {

// Byte counts no chunk can have. A growth asked for one fails and changes
// nothing; chunk_size_for_request must never see it.
bool refused_growth(size_t n) {
  if (n < max_request) return false;
  errno = ENOMEM;
  return true;
}

// The front unit of a backward growth: the least common multiple of
// object_size and 16. Growing by whole units keeps the new start 16-aligned
// and a whole number of objects below the old one. 0 when the unit is larger
// than room, the predecessor's size: no growth can be had then (and the
// shift cannot wrap).
size_t front_unit(size_t object_size, size_t room) {
  if (is_power_of_two(object_size)) return object_size > alignment ? object_size : alignment;
  // The factor of 16 that object_size lacks: 16 over the power of two that
  // divides it.
  unsigned low_zeros = static_cast<unsigned>(__builtin_ctzll(object_size));
  unsigned missing = low_zeros >= 4 ? 0 : 4 - low_zeros;
  if (object_size > (room >> missing)) return 0;
  return object_size << missing;
}

// v rounded up to a multiple of unit; v is at most the room front_unit was
// given, so nothing wraps. Powers of two use masks; other units divide.
size_t round_up_to_unit(size_t v, size_t unit) {
  if (is_power_of_two(unit)) return align_up(v, unit);
  size_t r = v % unit;
  return r == 0 ? v : v + (unit - r);
}

// Backward step of internal_grow_both_sides: ordinary chunk p of the given
// size and u usable bytes, whose predecessor is free, grows downwards into
// that predecessor until it holds target bytes.
void* grow_backward(chunk* p, size_t size, size_t u, size_t target, size_t object_size, size_t* received_bytes) {
  heap_state* h = &_gm_;
  // The block must move by whole objects: an object size of 0 has none, and
  // a power-of-two object size that does not divide the target means the
  // caller's element count and byte count disagree.
  if (object_size == 0 || (is_power_of_two(object_size) && (target & (object_size - 1)) != 0)) abort();
  size_t prev_size = p->prior_size;
  chunk* prev = chunk_back(p, prev_size);
  lower_bound_check(h, prev);

  // The front bytes: what target lacks beyond the block's whole objects,
  // rounded up to whole units.
  size_t unit = front_unit(object_size, prev_size);
  if (unit == 0 || unit > prev_size) return nullptr;
  size_t whole_objects = is_power_of_two(object_size) ? u & ~(object_size - 1) : u - u % object_size;
  size_t lacking = target - whole_objects;  // target > u >= whole_objects
  if (lacking > prev_size) return nullptr;
  size_t front = round_up_to_unit(lacking, unit);
  if (prev_size < front) return nullptr;

  // Every write below lies under p (front is at least 16, so even the new
  // header does): the caller's bytes stay where they are until it moves
  // them itself.
  if (prev_size >= front + min_chunk_size) {
    size_t rest = prev_size - front;
    if (prev == h->spare) {
      h->spare_size = rest;
    } else {
      unlink_free_chunk(h, prev, prev_size);
      insert_free_chunk(h, prev, rest);
    }
    store_size_word(prev, rest | prev_in_use_bit);
    chunk* q = chunk_back(p, front);
    q->prior_size = rest;
    store_size_word(q, (size + front) | in_use_bit);  // its predecessor, the rest, is free
    *received_bytes = u + front;
    count_extension_bytes(front);
    return block_of(q);
  }
  // Too little would be left to be a chunk: the predecessor is taken whole,
  // but only when that still moves the start by whole units.
  if (round_up_to_unit(prev_size, unit) != prev_size) return nullptr;
  if (prev == h->spare) {
    h->spare = nullptr;
    h->spare_size = 0;
  } else {
    unlink_free_chunk(h, prev, prev_size);
  }
  set_in_use_keep_prev(prev, size + prev_size);
  *received_bytes = u + prev_size;
  count_extension_bytes(prev_size);
  return block_of(prev);
}

}  // namespace

chunk* try_realloc_chunk_with_min(chunk* p, size_t least, size_t most) {
  heap_state* h = &_gm_;
  caller_chunk_check(h, p);
  size_t size = size_of(p);
  chunk* next = chunk_at(p, size);
  successor_check(p, next);
  if (is_mapped(p)) {
    // A block with room grows into it; beyond it, the mapping could not
    // grow where it lies anyway. The room is read once the trailer that
    // records it has passed the check.
    mapped_chunk_check(p, size);
    if (mapped_room_of(p, size) != 0) return grow_into_room(p, size, least, most);
    if (chunk* r = mmap_resize(h, p, most, remap_in_place)) return r;
    // The mapping could not reach most where it lies. A chunk that already
    // holds least is kept as it is: remapping it down to least would throw
    // away bytes the caller has. (A mapped chunk holds a chunk size's
    // request only with 8 bytes to spare, its header being 8 bytes longer.)
    if (size >= least + chunk_overhead) return p;
    return mmap_resize(h, p, least, remap_in_place);
  }
  return resize_in_place_between(h, p, size, next, least, most);
}

void* internal_grow_both_sides(unsigned command, void* block, size_t limit_bytes, size_t preferred_bytes,
                               size_t* received_bytes, size_t object_size, backward_aim aim) {
  heap_state* h = &_gm_;
  chunk* p = chunk_of(block);
  // The block's header is trusted only once it passed the caller's check: a
  // freed block, or one whose header was overwritten, must end the process
  // here, not be reported as already large enough. A size below the least
  // chunk would read as an enormous usable size.
  caller_chunk_check(h, p);
  size_t size = size_of(p);
  if (size < min_chunk_size) [[unlikely]] corruption_found();
  size_t u = usable_size_of(p);
  *received_bytes = u;
  if (refused_growth(limit_bytes) || refused_growth(preferred_bytes)) return nullptr;
  if (u >= limit_bytes) return block;

  if (command & cmd_grow_forward) {
    if (try_realloc_chunk_with_min(p, chunk_size_for_request(limit_bytes), chunk_size_for_request(preferred_bytes))) {
      *received_bytes = usable_size_of(p);
      count_extension_bytes(size_of(p) - size);
      return block;
    }
  }
  if (!(command & cmd_grow_backward)) return nullptr;
  // Only an ordinary chunk with a free predecessor can grow downwards; a
  // mapped chunk never does.
  if (!in_use_bit_set(p) || prev_in_use(p)) return nullptr;
  size_t target = aim == backward_aim::preferred ? preferred_bytes : limit_bytes;
  return grow_backward(p, size, u, target, object_size, received_bytes);
}

}  // namespace ko

using namespace ko;

KO_EXPORT int orvik_cont_grow(void* block, size_t min_bytes, size_t max_bytes, size_t* received_bytes) {
  if (block == nullptr) return 0;
  if (refused_growth(min_bytes) || refused_growth(max_bytes)) return 0;
  // Bounds the wrong way round would let the block be cut below min_bytes
  // while reporting success.
  if (max_bytes < min_bytes) return 0;
  // A block of the malloc replacement's arenas is never grown in place: the
  // extension works in the global heap alone.
  if (in_arena_span(block)) return 0;
  heap_state* h = &_gm_;
  heap_lock_guard lock(h);
  chunk* p = chunk_of(block);
  size_t old_size = size_of(p);
  if (try_realloc_chunk_with_min(p, chunk_size_for_request(min_bytes), chunk_size_for_request(max_bytes)) == nullptr)
    return 0;
  *received_bytes = usable_size_of(p);
  count_extension_bytes(size_of(p) - old_size);
  return 1;
}
