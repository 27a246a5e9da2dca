// Memory chains: many nodes or arrays in one call, strung on a caller's
// chain through each block's first word, and a whole chain given back in one
// call.
//
// An allocation takes a few carrier chunks from the allocation core and cuts
// each into consecutive in-use chunks, one per node or array, which are from
// then on ordinary blocks of the global heap. Carriers are never mapped
// chunks: a mapping of its own cannot be cut into chunks that are freed one
// by one. The new blocks are strung on a private list first and joined to
// the caller's chain only once every carrier has been had, so a failed call
// never touches the chain; it frees what it took, which brings the byte
// counter back to its value at entry.
//
// The release walks the chain and joins blocks that lie next to each other
// into runs by header arithmetic, so that the pieces of one carrier go back
// as one chunk, and trims the top at most once, at the end.
#include "alloc/allocate.h"
#include "core/export.h"
#include "release/release.h"

#include "orvik_cont.h"

namespace ko {

namespace {

// Bytes of nodes, or of arrays, that one carrier holds by default.
constexpr size_t default_carrier_bytes = 4096;
// per_block value that puts everything into one carrier when it can.
constexpr size_t per_block_unlimited = ~size_t(0);

inline void*& link_word(void* block) { return *static_cast<void**>(block); }

// Blocks cut so far by one multi-allocation, in order, strung through their
// link words and ending at a null link.
struct new_blocks {
  void* first = nullptr;
  void** tail = &first;
  size_t count = 0;
};

// Take a carrier whose chunk is at least total bytes, count it, and cut it
// into k chunks: piece_size(j) bytes for each but the last, which takes the
// rest of the carrier. The pieces are appended to out. False when the
// allocation core has nothing.
template <class piece_sizes>
bool cut_carrier(size_t total, size_t k, piece_sizes piece_size, new_blocks* out) {
  void* mem = allocate_in_heap<mapping::ordinary_only>(&_gm_, total - chunk_overhead);
  if (mem == nullptr) return false;
  chunk* p = chunk_of(mem);
  size_t rest = size_of(p);
  count_extension_bytes(rest);
  // The carrier came whole out of free memory, so whatever precedes it is in
  // use; the chunk after it already knows its predecessor in use.
  for (size_t j = 0; j + 1 < k; ++j) {
    size_t s = piece_size(j);
    store_size_word(p, s | in_use_bits);
    rest -= s;
    chunk* next = chunk_at(p, s);
    link_word(block_of(p)) = block_of(next);
    p = next;
  }
  store_size_word(p, rest | in_use_bits);
  void* last = block_of(p);
  link_word(last) = nullptr;
  *out->tail = mem;
  out->tail = &link_word(last);
  out->count += k;
  return true;
}

// A call that failed part-way frees every block it cut, first to last. A
// block's link is read before the block is freed: the free writes bin links
// over it.
int undo(new_blocks* made) {
  void* b = made->first;
  for (size_t i = 0; i < made->count; ++i) {
    void* next = link_word(b);
    mspace_free_lockless(b);
    b = next;
  }
  return 0;
}

// Join the new blocks to the end of the chain: the last of them takes over
// what the chain's end link held.
int append(memory_chain* chain, new_blocks* made) {
  if (made->count == 0) return 1;
  *made->tail = *chain->tail;
  *chain->tail = made->first;
  chain->tail = made->tail;
  chain->element_count += made->count;
  return 1;
}

int multialloc_nodes(size_t node_count, size_t node_bytes, size_t per_block, memory_chain* chain) {
  // A node size at or above the largest request has no chunk size: it would
  // wrap to a size of 0 or below the smallest chunk.
  if (node_bytes == 0 || node_bytes >= max_request) return 0;
  size_t e = chunk_size_for_request(node_bytes);
  size_t k;
  if (per_block == 0) {
    k = default_carrier_bytes / e;
    if (k == 0) k = 1;
  } else if (per_block == per_block_unlimited) {
    k = node_count;
  } else {
    if (per_block > node_count) return 0;
    k = per_block;
  }
  size_t carrier_bytes;
  if (__builtin_mul_overflow(k, e, &carrier_bytes)) return 0;
  new_blocks made;
  while (made.count < node_count) {
    size_t n = node_count - made.count < k ? node_count - made.count : k;
    if (!cut_carrier(n * e, n, [e](size_t) { return e; }, &made)) return undo(&made);
  }
  return append(chain, &made);
}

int multialloc_arrays(size_t array_count, const size_t* lengths, size_t element_bytes, size_t per_block,
                      memory_chain* chain) {
  if (element_bytes == 0) return 0;
  // The most elements one array may have, so that its byte size stays
  // within the largest request.
  size_t most = max_request / element_bytes;
  size_t budget;
  if (per_block == 0) {
    budget = default_carrier_bytes;
  } else if (per_block == per_block_unlimited) {
    budget = max_request + chunk_overhead;
  } else {
    if (per_block > most) return 0;
    budget = per_block * element_bytes;
  }
  // Checked before anything is taken, so that such a call leaves the heap
  // alone.
  for (size_t i = 0; i < array_count; ++i)
    if (lengths[i] > most) return 0;
  // Room of a carrier's request. A budget below one header leaves no room:
  // every array then has a carrier of its own.
  size_t room = budget > chunk_overhead ? budget - chunk_overhead : 0;
  auto array_chunk = [&](size_t i) { return chunk_size_for_request(lengths[i] * element_bytes); };
  new_blocks made;
  size_t i = 0;
  while (i < array_count) {
    // Arrays join the group while they fit in what is left of the room; the
    // test subtracts, so large sums never overflow. An array too large for
    // the room on its own forms a group by itself.
    size_t sum = 0;
    size_t end = i;
    while (end < array_count) {
      size_t c = array_chunk(end);
      if (room - sum < c && end != i) break;
      sum += c;
      ++end;
      if (sum > room) break;
    }
    if (!cut_carrier(sum, end - i, [&, i](size_t j) { return array_chunk(i + j); }, &made)) return undo(&made);
    i = end;
  }
  return append(chain, &made);
}

// The first chunk of a run, checked: it must be one of the heap's in-use
// chunks, or the release would write over memory the heap does not own.
inline chunk* run_start(void* block) {
  chunk* p = chunk_of(block);
  caller_chunk_check(&_gm_, p);
  return p;
}

// A run's header is written once, when the run is released: its first
// chunk keeps its own prev_in_use_bit and takes the run's size.
inline void release_run(chunk* r, size_t s) {
  set_in_use_keep_prev(r, s);
  count_extension_bytes(0 - s);
  dispose_chunk(&_gm_, r, s);
}

void multidealloc(memory_chain* chain) {
  heap_state* h = &_gm_;
  if (chain->head_link != nullptr) {
    void* block = chain->head_link;
    chunk* r = run_start(block);
    size_t s = size_of(r);
    void** link = &link_word(block);
    // The run [r, r + s) grows while the chain's next block borders on it;
    // its own headers are left alone until it is released.
    for (;;) {
      void* n = *link;
      if (n == nullptr) {
        release_run(r, s);
        break;
      }
      chunk* next = chunk_of(n);
      if (next == chunk_at(r, s)) {
        // The next block follows the run: absorb it. Had it not followed it
        // would be checked as a run's start, so a free header here (a block
        // freed alone and left on the chain) aborts just the same instead of
        // being swallowed into a run that overlaps free memory.
        if (reads_free(next)) [[unlikely]] corruption_found();
        s += size_of(next);
        link = &link_word(n);
      } else if (passes_lower_bound(h, next) && !reads_free(next) && chunk_after(next) == r) {
        // The next block precedes the run: the run now starts there.
        s += size_of(next);
        r = next;
        link = &link_word(n);
      } else {
        release_run(r, s);
        r = run_start(n);
        s = size_of(r);
        link = &link_word(n);
      }
    }
  }
  if (h->top_size > h->trim_trigger) sys_trim(h, 0);
}

}  // namespace

}  // namespace ko

using namespace ko;

KO_EXPORT int orvik_cont_multialloc_nodes(size_t node_count, size_t node_bytes, size_t per_block,
                                          memory_chain* chain) {
  ensure_params();
  heap_lock_guard lock(&_gm_);
  return multialloc_nodes(node_count, node_bytes, per_block, chain);
}

KO_EXPORT int orvik_cont_multialloc_arrays(size_t array_count, const size_t* array_lengths, size_t element_bytes,
                                           size_t per_block, memory_chain* chain) {
  ensure_params();
  heap_lock_guard lock(&_gm_);
  return multialloc_arrays(array_count, array_lengths, element_bytes, per_block, chain);
}

KO_EXPORT void orvik_cont_multidealloc(memory_chain* chain) {
  heap_lock_guard lock(&_gm_);
  multidealloc(chain);
}
