// The chunk format: how a chunk is laid out and how its header is packed.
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
// This is the only file that knows how a header is packed and how a mapped
// chunk and a closed segment's record lie. Everything else asks it.
#pragma once

#include <cstddef>
#include <cstdint>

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
constexpr size_t fencepost_head = 11;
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

// The closing foot of a segment's top (see Segment records below).
constexpr size_t top_foot_size = 80;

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
  // What the page purge knows of this free chunk's pages (release/purge.cpp):
  // 0 when it entered its bin, which every change of the chunk goes
  // through; the purge's marks otherwise. The top and the spare keep the
  // same word at the same place, as their first 64 bytes are theirs too.
  uint32_t purge_mark;
};

static_assert(sizeof(chunk) == 32);
static_assert(sizeof(tree_chunk) == 64);
static_assert(offsetof(tree_chunk, tree_index) == 56);
static_assert(offsetof(tree_chunk, purge_mark) == 60);
// The bytes at the start of a free chunk that the purge always leaves in
// place: the header, the bin and tree links, the index and the mark.
constexpr size_t free_chunk_bookkeeping = sizeof(tree_chunk);

// ---------------------------------------------------------------------------
// Chunk format

// Size words are read without the heap's lock, by the replacement's thread
// cache (the header of a block it takes or gives back, and of the chunk
// after it) and by the usable-size queries, while the heap rewrites them
// under its lock as chunks next to them are split, merged and handed out.
// Every write of a size word is therefore one whole-word store, and every
// read made without the lock one whole-word load: relaxed atomics, the
// same plain moves on this machine, with nothing torn and nothing
// reordered by the compiler into two accesses. Reads under the lock, which
// no writer can meet, stay plain.
inline void store_size_word(chunk* p, size_t w) { __atomic_store_n(&p->size_word, w, __ATOMIC_RELAXED); }
inline size_t load_size_word(const chunk* p) { return __atomic_load_n(&p->size_word, __ATOMIC_RELAXED); }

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
  store_size_word(p, s | in_use_bits);
  store_size_word(chunk_at(p, s), chunk_at(p, s)->size_word | prev_in_use_bit);
}
// Give p size s keeping its own prev_in_use_bit, and mark the successor.
inline void set_in_use_keep_prev(chunk* p, size_t s) {
  store_size_word(p, (p->size_word & prev_in_use_bit) | s | in_use_bit);
  store_size_word(chunk_at(p, s), chunk_at(p, s)->size_word | prev_in_use_bit);
}
// Cut in-use chunk p of size s in two in-use chunks: p of size `first`,
// keeping its prev_in_use_bit, and the rest after it, which is returned.
// The chunk after the rest knows its predecessor in use already.
inline chunk* cut_in_use(chunk* p, size_t s, size_t first) {
  store_size_word(p, (p->size_word & prev_in_use_bit) | first | in_use_bit);
  chunk* rest = chunk_at(p, first);
  store_size_word(rest, (s - first) | in_use_bits);
  return rest;
}
// Make p a free chunk of size s with its footer and its successor told.
inline void set_free_with_footer(chunk* p, size_t s) {
  store_size_word(p, s | prev_in_use_bit);
  chunk* n = chunk_at(p, s);
  n->prior_size = s;
  store_size_word(n, n->size_word & ~prev_in_use_bit);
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

// The low four bits of the size word of a chunk in use are 0 (mapped), 2 or
// 3: sizes are multiples of 16 and reserved_bit is never set. In one test:
// flipping in_use_bit maps exactly those three onto 0 to 2.
constexpr bool in_use_size_word(size_t w) { return ((w & 15) ^ in_use_bit) <= 2; }
static_assert(in_use_size_word(0) && in_use_size_word(2) && in_use_size_word(3));
static_assert(!in_use_size_word(1) && !in_use_size_word(4) && !in_use_size_word(8 | in_use_bits));
// Bits that no size word of a chunk in a segment has (fenceposts aside).
constexpr size_t size_word_bits_never_set = reserved_bit | (alignment >> 1);

// True when w is the size word of an ordinary in-use chunk (in_use_bit set,
// with or without prev_in_use_bit, and no stray bits) whose size lies
// between least and most, least being at least 16. One rotation tests all
// of it: any other low bits, or a size below least, end up in the top bits.
constexpr bool word_in_use_between(size_t w, size_t least, size_t most) {
  size_t t = (w | prev_in_use_bit) - (least | in_use_bits);
  t = (t >> 4) | (t << 60);
  return t <= (most - least) >> 4;
}
static_assert(word_in_use_between(32 | in_use_bit, 32, 2048) && word_in_use_between(2048 | in_use_bits, 32, 2048));
static_assert(!word_in_use_between(2064 | in_use_bits, 32, 2048) && !word_in_use_between(16 | in_use_bits, 32, 2048));
static_assert(!word_in_use_between(48 | prev_in_use_bit, 32, 2048) && !word_in_use_between(48, 32, 2048));
static_assert(!word_in_use_between(48 | reserved_bit | in_use_bit, 32, 2048) &&
              !word_in_use_between(48 | 8 | in_use_bits, 32, 2048) && !word_in_use_between(in_use_bits, 32, 2048));
// True when w is the size word of an ordinary in-use chunk of size s,
// whatever its prev_in_use_bit (which a neighbour's release may change).
constexpr bool word_in_use_of_size(size_t w, size_t s) { return ((w | prev_in_use_bit) ^ s) == in_use_bits; }

// ---------------------------------------------------------------------------
// Mapped chunks
//
// A chunk alone in a mapping of its own: [offset][chunk of size C][trailer]
// [room]. The offset aligns the chunk (up to 15 bytes, or as deep as an
// aligned allocation puts it; the chunk's prior_size holds it); the trailer
// of 32 bytes holds a fencepost header and a zero size word, so that the
// chunk's successor reads as in use and the mapping's end is found. The
// mapping is offset + C + 32 bytes, whole pages.
//
// The room is address space reserved with no access directly after the
// mapping, for a block that containers grow: the mapping grows into it in
// place by opening pages. It holds no memory, so no footprint counts it;
// it goes back to the system with the mapping. The trailer's last word
// holds its length (0: no room, the usual case) and its first word the
// length mixed with a key of the process and the chunk's address, so that
// a stray write cannot make the release unmap address space that is not
// the chunk's. The room's length is whole pages.

constexpr size_t mapped_trailer_size = 32;
// What a mapping adds to its offset and chunk before it is rounded to
// pages: the trailer and the worst alignment gap.
constexpr size_t mapped_slack = mapped_trailer_size + 2 * alignment - 1;

// The mapping length for a chunk of at least nb bytes at the given offset,
// in whole pages. The caller makes sure the sum does not wrap.
inline size_t mapping_length_for(size_t offset, size_t nb, size_t page) {
  return align_up(offset + nb + mapped_slack, page);
}
// The chunk size a mapping of the given length holds at that offset.
constexpr size_t mapped_chunk_size(size_t length, size_t offset) { return length - offset - mapped_trailer_size; }
// The length of the mapping that holds mapped chunk p of the given size.
inline size_t mapping_length_of(const chunk* p, size_t size) { return p->prior_size + size + mapped_trailer_size; }
inline char* mapping_base_of(const chunk* p) { return address_of(p) - p->prior_size; }
// The trailer's words that record the room (see above).
inline size_t& mapped_room_word(const chunk* p, size_t size) {
  return chunk_at(address_of(p), size + 16)->size_word;
}
inline size_t& mapped_room_check_word(const chunk* p, size_t size) {
  return chunk_at(address_of(p), size)->prior_size;
}
// What the check word of a room of the given length holds, for chunk p and
// the process's key.
inline size_t mapped_room_check(const chunk* p, size_t room, size_t key) {
  return room ^ key ^ reinterpret_cast<uintptr_t>(p);
}
// The room after mapped chunk p of the given size, in bytes (0: none). Only
// a chunk that passed the mapped chunk check has a trustworthy one.
inline size_t mapped_room_of(const chunk* p, size_t size) { return mapped_room_word(p, size); }
// Writes mapped chunk p of size size: its header (both in-use bits clear;
// prior_size keeps the offset) and its trailer, recording room bytes of
// room after the mapping (checked with key).
inline void write_mapped_chunk(chunk* p, size_t size, size_t room = 0, size_t key = 0) {
  store_size_word(p, size);
  store_size_word(chunk_at(p, size), fencepost_head);
  store_size_word(chunk_at(p, size + 8), 0);
  mapped_room_word(p, size) = room;
  mapped_room_check_word(p, size) = room == 0 ? 0 : mapped_room_check(p, room, key);
}
// True when the trailer after mapped chunk p of the given size is whole.
inline bool mapped_trailer_intact(chunk* p, size_t size) {
  return chunk_at(p, size)->size_word == fencepost_head && chunk_at(p, size + 8)->size_word == 0;
}

// ---------------------------------------------------------------------------
// Segment records
//
// When a newer segment takes the top, the older one closes with its record
// in an in-use chunk of its own at its end, followed by fenceposts up to
// the segment's end.

constexpr size_t segment_record_chunk_size = 48;  // header and a segment_record, whole units
// The record chunk starts at the last 16-aligned place that leaves room
// for it and the top foot's fenceposts before the end.
constexpr size_t segment_closing_room = top_foot_size + alignment - 1;

}  // namespace ko
