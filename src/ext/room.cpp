// Room to grow for the blocks of relocatable containers (cmd_relocatable).
//
// A large block of the global heap is a mapping of its own, and the system
// places new mappings below older ones: the address space just above a
// block is usually taken, so its mapping cannot be extended where it lies
// and a growing vector would copy. A block handed out for such a container
// therefore comes with room: address space reserved with no access
// directly after its mapping (the mapped layout, core/chunk_format.h). A
// growth opens pages of the room, in place, with no byte moved; the room
// holds no memory until then, so the footprint counts only what is open.
//
// When the room is used up, the block's pages move instead of its bytes:
// the system remaps them into a new, larger reservation, where the block
// grows at once and has room again. Only a container that allows its
// block to change address asks for that.
//
// Any failure of the system on these roads leaves the block exactly as it
// was, and the command goes on to its next attempt.
#include "ext/extension.h"

#include "core/platform.h"
#include "release/release.h"
#include "resize/resize.h"

namespace ko {

namespace {

// A block's reservation (its mapping and the room after it) is this many
// times the mapping, and never less than least_reservation: a vector that
// doubles its capacity then grows in place three times before it moves.
// Address space is what it costs, not memory.
constexpr size_t room_factor = 8;
constexpr size_t least_reservation = size_t(64) << 20;

// Reservations of one size, which the system places one below the other,
// would start their blocks at the same place in the cache's sets: vectors
// filled in turn then write to the same sets at once and evict each other
// (a third of the time of eight vectors filled in turn went there). Each
// reservation is longer by a different number of pages, its colour, out of
// cache_colours, so that the blocks that follow start in other sets. The
// next colour is a word of the global heap's, changed under its lock.
constexpr size_t cache_colours = 32;
constexpr size_t colour_step = 7;  // coprime with cache_colours: every colour in turn
size_t next_colour = 0;

// The reservation for a mapping of the given length, whole pages; the
// length itself when a larger one would not be a sane length, or when the
// process's address space is limited: address space reserved there takes
// from what the program may map.
size_t reservation_for(size_t length) {
  if (length > max_system_length / room_factor || os_address_space_limited()) return length;
  size_t r = length * room_factor;
  if (r < least_reservation) r = least_reservation;
  next_colour = (next_colour + colour_step) % cache_colours;
  return align_up(r, mparams.page_size) + next_colour * mparams.page_size;
}

// Mapping length for chunk size nb at the given offset, or 0 when no sane
// mapping holds it.
size_t length_for(size_t offset, size_t nb) {
  size_t want = offset + nb;
  if (want < nb || want > max_system_length - mapped_slack - mparams.page_size) return 0;
  return mapping_length_for(offset, nb, mparams.page_size);
}

// Records the chunk of a mapping at base, of the given length, with room
// bytes of room after it, as the heap's memory.
chunk* record_mapping(heap_state* h, char* base, size_t offset, size_t length, size_t room) {
  chunk* p = chunk_at(base, offset);
  p->prior_size = offset;
  write_mapped_chunk(p, mapped_chunk_size(length, offset), room, mparams.magic);
  lower_lowest_address(h, base);
  return p;
}

}  // namespace

void* map_block_with_room(size_t nb) {
  heap_state* h = &_gm_;
  // The same test as the allocation core's for a mapping of its own.
  if (!(h->flags & use_map) || nb < current_map_threshold() || h->top_size == 0) return nullptr;
  size_t length = length_for(0, nb);
  if (length == 0 || exceeds_footprint_limit(h, length)) return nullptr;
  size_t total = reservation_for(length);
  // Without room the ordinary road maps the block.
  if (total == length) return nullptr;
  char* base = static_cast<char*>(os_reserve(total));
  if (base == map_failed) return nullptr;
  if (os_commit(base, length) != 0) {
    os_unmap(base, total);
    return nullptr;
  }
  chunk* p = record_mapping(h, base, 0, length, total - length);
  add_footprint(h, length);
  return block_of(p);
}

chunk* grow_into_room(chunk* p, size_t size, size_t least, size_t most) {
  heap_state* h = &_gm_;
  size_t offset = p->prior_size;
  size_t old_length = mapping_length_of(p, size);
  size_t room = mapped_room_of(p, size);
  size_t new_length = length_for(offset, most);
  // Not a growth: the ordinary resize of a mapped chunk (which keeps a chunk
  // that is large enough as it is).
  if (new_length != 0 && new_length <= old_length) return mmap_resize(h, p, most, remap_in_place);
  // As much of the room as the preferred size wants, or all of it when
  // that still holds the least.
  if (new_length == 0 || new_length - old_length > room) new_length = old_length + room;
  if (mapped_chunk_size(new_length, offset) < least + chunk_overhead) return nullptr;
  size_t opened = new_length - old_length;
  if (exceeds_footprint_limit(h, opened)) return nullptr;
  char* base = mapping_base_of(p);
  if (os_commit(base + old_length, opened) != 0) return nullptr;
  record_mapping(h, base, offset, new_length, room - opened);
  add_footprint(h, opened);
  return p;
}

chunk* move_mapped_block(chunk* p, size_t least, size_t most) {
  heap_state* h = &_gm_;
  size_t size = size_of(p);
  mapped_chunk_check(p, size);
  size_t offset = p->prior_size;
  size_t old_length = mapping_length_of(p, size);
  size_t room = mapped_room_of(p, size);
  char* old_base = mapping_base_of(p);
  const size_t wanted[2] = {most, least};
  for (size_t nb : wanted) {
    size_t new_length = length_for(offset, nb);
    if (new_length <= old_length || exceeds_footprint_limit(h, new_length - old_length)) continue;
    size_t total = reservation_for(new_length);
    char* base = static_cast<char*>(os_reserve(total));
    if (base != map_failed) {
      char* moved = static_cast<char*>(os_remap_to(old_base, old_length, new_length, base));
      if (moved == map_failed) {
        os_unmap(base, total);
        continue;
      }
    } else {
      // No reservation to be had: a move wherever the system finds the
      // length, without room.
      total = new_length;
      base = static_cast<char*>(os_remap(old_base, old_length, new_length, remap_may_move));
      if (base == map_failed) continue;
    }
    // The old room is all that is left where the block was. Should the
    // system refuse to unmap it, it stays reserved address space, with no
    // memory in it.
    if (room != 0) os_unmap(old_base + old_length, room);
    chunk* q = record_mapping(h, base, offset, new_length, total - new_length);
    add_footprint(h, new_length - old_length);
    return q;
  }
  return nullptr;
}

}  // namespace ko
