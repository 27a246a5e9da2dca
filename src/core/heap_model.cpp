// Globals of the heap model, start-up, the spin lock, and the tree bins.
#include "core/export.h"
#include "core/heap_model.h"

#include "core/platform.h"
#include "core/text_line.h"

namespace ko {

heap_params mparams;
heap_state _gm_;
uint32_t malloc_global_mutex;
uint64_t s_allocated_memory;
heap_range global_heap_range;
arena_span global_arenas;
heap_state* locked_heaps;
uint32_t locked_heaps_lock;

void register_locked_heap(heap_state* h) {
  acquire_word(&locked_heaps_lock);
  h->ext_pointer = locked_heaps;
  locked_heaps = h;
  release_word(&locked_heaps_lock);
}

void unregister_locked_heap(heap_state* h) {
  acquire_word(&locked_heaps_lock);
  for (heap_state** link = &locked_heaps; *link != nullptr; link = reinterpret_cast<heap_state**>(&(*link)->ext_pointer)) {
    if (*link == h) {
      *link = static_cast<heap_state*>(h->ext_pointer);
      break;
    }
  }
  release_word(&locked_heaps_lock);
}

KO_COMMON_PATH void widen_global_range(char* from, char* to) {
  heap_range& r = global_heap_range;
  // The span starts on a multiple of 16, for the alignment test to hold.
  from = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(from) & ~(alignment - 1));
  char* low = r.lowest == nullptr || from < r.lowest ? from : r.lowest;
  char* end = r.lowest == nullptr ? to : r.lowest + r.units * alignment;
  if (to > end) end = to;
  // Whole units from the lowest address up, rounded up to cover the end.
  size_t units = (static_cast<size_t>(end - low) + alignment - 1) / alignment;
  if (units != r.units) __atomic_store_n(&r.units, units, __ATOMIC_RELAXED);
  if (low != r.lowest) __atomic_store_n(&r.lowest, low, __ATOMIC_RELEASE);
}

int spin_acquire_lock(uint32_t* word) {
  unsigned spins = 0;
  for (;;) {
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 && __atomic_exchange_n(word, 1u, __ATOMIC_ACQUIRE) == 0)
      return 0;
    if ((++spins & 63) == 0) os_yield();
  }
}

namespace {

// A library built into the process's malloc owns the program break; one
// that programs call by name beside another malloc leaves it to that one.
#ifdef KO_OWNS_BREAK
constexpr uint32_t default_use_break = 1;
#else
constexpr uint32_t default_use_break = 0;
#endif

// KOMALLOC_USE_BREAK=1 or =0 overrides the default. Any other value gets
// one line on standard error, as every malformed setting of the library
// does, and the default stays: a mistyped variable must never stop a
// program.
uint32_t use_break_setting() {
  const char* v = os_environment("KOMALLOC_USE_BREAK");
  if (v == nullptr) return default_use_break;
  if ((v[0] == '0' || v[0] == '1') && v[1] == '\0') return static_cast<uint32_t>(v[0] - '0');
  warn_setting("KOMALLOC_USE_BREAK", v, "is not 0 or 1");
  return default_use_break;
}

// Every fork waits until the global heap's lock and the global mutex are
// free and holds both, in the usual lock order (the heap's lock, then the
// mutex: growth and trims of the global heap take the mutex under the
// heap's lock), across the fork; parent and child then release them in
// reverse order. The child starts with a quiet, consistent heap.
//
// Both words are taken whatever the heap's flags say. A fork may land
// before or during the start-up, while use_lock is not yet set: a handler
// that tested the flag could find it clear, take nothing, and have its
// twin release a lock that another thread took once the start-up had set
// it. The word is free and untouched until then, so taking it costs
// nothing, and the mutex is what a fork in the middle of the start-up
// waits for.
//
// The mutex also serialises the mspaces' growth by the break and the
// start-up. A locked mspace's own lock is held across the fork the same
// way, taken before the global heap's (an mspace's growth takes the mutex
// under its lock; nothing takes an mspace's lock under the global heap's
// or the mutex), so that a child may go on using an mspace another thread
// was using at the fork. The registry of locked mspaces is held first, so
// that none is created or destroyed meanwhile.
//
// The added set's prepare runs first, and its parent or child last. The
// set a fork started with is the one it ends with, even if it was added
// meanwhile.
const fork_handler_set* added_fork_handlers;
const fork_handler_set* handlers_of_this_fork;

void before_fork() {
  const fork_handler_set* added = __atomic_load_n(&added_fork_handlers, __ATOMIC_ACQUIRE);
  if (added != nullptr) added->prepare();
  acquire_word(&locked_heaps_lock);
  for (heap_state* h = locked_heaps; h != nullptr; h = static_cast<heap_state*>(h->ext_pointer))
    acquire_word(&h->lock);
  acquire_word(&_gm_.lock);
  acquire_word(&malloc_global_mutex);
  handlers_of_this_fork = added;
}
void release_after_fork() {
  release_word(&malloc_global_mutex);
  release_word(&_gm_.lock);
  for (heap_state* h = locked_heaps; h != nullptr; h = static_cast<heap_state*>(h->ext_pointer))
    release_word(&h->lock);
  release_word(&locked_heaps_lock);
}
void after_fork_in_parent() {
  const fork_handler_set* added = handlers_of_this_fork;
  release_after_fork();
  if (added != nullptr) added->parent();
}
void after_fork_in_child() {
  const fork_handler_set* added = handlers_of_this_fork;
  release_after_fork();
  if (added != nullptr) added->child();
}

// The thread whose registration is in flight, if any.
uintptr_t registering_thread;

uintptr_t this_thread() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

}  // namespace

uint64_t fork_handlers;

KO_COMMON_PATH void add_fork_handlers(const fork_handler_set* set) { __atomic_store_n(&added_fork_handlers, set, __ATOMIC_RELEASE); }

// Called before a lock is taken, with no lock held, by a process that has
// had a second thread, until the handlers are registered. Exactly one
// thread registers; the others wait for it, so that none takes a lock the
// handlers would not yet cover.
KO_COMMON_PATH void register_fork_handlers() {
  uintptr_t self = this_thread();
  for (;;) {
    uint64_t s = __atomic_load_n(&fork_handlers, __ATOMIC_ACQUIRE);
    if ((s & fork_handlers_registered) != 0) return;
    if (s == fork_handlers_none) {
      uint64_t mine = (static_cast<uint64_t>(os_process_id()) << 2) | fork_handlers_in_flight;
      if (!__atomic_compare_exchange_n(&fork_handlers, &s, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) continue;
      __atomic_store_n(&registering_thread, self, __ATOMIC_RELAXED);
      bool done = os_on_fork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
      __atomic_store_n(&registering_thread, uintptr_t(0), __ATOMIC_RELAXED);
      __atomic_store_n(&fork_handlers, done ? fork_handlers_registered : fork_handlers_refused, __ATOMIC_RELEASE);
      return;
    }
    // The registration may allocate, and so come back here from the thread
    // that registers: it goes on, holding no lock.
    if (__atomic_load_n(&registering_thread, __ATOMIC_RELAXED) == self) return;
    // A fork that landed during another thread's registration copied the
    // state into its child, where that thread does not exist: the child
    // starts over.
    if ((s >> 2) != static_cast<uint64_t>(os_process_id())) {
      __atomic_compare_exchange_n(&fork_handlers, &s, fork_handlers_none, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
      continue;
    }
    os_yield();
  }
}

// One-time set-up. magic is written last, inside the mutex, so that callers
// may test it without any lock; a thread that loses the race finds it set.
KO_COMMON_PATH int init_mparams() {
  acquire_word(&malloc_global_mutex);
  if (mparams.magic == 0) {
    long page = os_page_size();
    size_t ps = static_cast<size_t>(page);
    if ((ps & (ps - 1)) != 0) corruption_found();
    mparams.page_size = ps;
    mparams.granularity = ps;
    mparams.map_threshold = size_t(256) * 1024;
    mparams.trim_threshold = size_t(2) * 1024 * 1024;
    mparams.default_flags = use_map | use_lock;
    mparams.use_break = use_break_setting();
    // The lock word is left as it is: zero from the start, and held by a
    // fork in progress, if any.
    _gm_.flags = use_map | use_lock;
    size_t m = (static_cast<size_t>(os_time()) ^ default_magic_mix) | 8;
    m &= ~size_t(7);
    __atomic_store_n(&mparams.magic, m, __ATOMIC_RELEASE);
  }
  release_word(&malloc_global_mutex);
  return 1;
}

KO_COMMON_PATH void mapped_chunk_check(chunk* p, size_t size) {
  size_t offset = p->prior_size;
  uintptr_t start = reinterpret_cast<uintptr_t>(p) - offset;
  size_t length = mapping_length_of(p, size);
  size_t page_bits = mparams.page_size - 1;
  // The offset is a multiple of 16 below the chunk, the length does not
  // wrap; then the trailer words lie inside the mapping and may be read.
  if (offset % alignment != 0 || start > reinterpret_cast<uintptr_t>(p) || length < size ||
      ((start | length) & page_bits) != 0)
    corruption_found();
  if (!mapped_trailer_intact(p, size)) corruption_found();
  // Room after the mapping is unmapped with it: a length that is not whole
  // pages, that wraps, or whose check word disagrees was never written by
  // the heap.
  size_t room = mapped_room_of(p, size);
  if (room != 0 && ((room & page_bits) != 0 || room > max_system_length - length ||
                    mapped_room_check_word(p, size) != mapped_room_check(p, room, mparams.magic)))
    corruption_found();
}

// Insert x of size s into its tree bin: a bitwise trie on the size, one node
// per size, further chunks of that size in the node's ring. The ring that x
// joins must be whole where x goes in: the node's next chunk points back.
KO_COMMON_PATH void tree_bin_insert(heap_state* h, tree_chunk* x, size_t s) {
  unsigned i = tree_bin_index(s);
  tree_chunk** root = &h->tree_bins[i];
  x->tree_index = i;
  x->purge_mark = 0;  // a chunk new to its bin has pages the purge has not seen
  x->child[0] = x->child[1] = nullptr;
  if (!(h->tree_map & (1u << i))) {
    h->tree_map |= 1u << i;
    *root = x;
    x->parent = reinterpret_cast<tree_chunk*>(root);
    x->next_free = x->prev_free = x;
    return;
  }
  tree_chunk* t = *root;
  size_t k = s << tree_branch_shift(i);
  for (;;) {
    if (size_of(t) != s) {
      tree_chunk** slot = &t->child[(k >> 63) & 1];
      k <<= 1;
      if (*slot != nullptr) {
        t = *slot;
        continue;
      }
      lower_bound_check(h, slot);
      *slot = x;
      x->parent = t;
      x->next_free = x->prev_free = x;
      return;
    }
    tree_chunk* f = t->next_free;
    if (!passes_lower_bound(h, t) || !passes_lower_bound(h, f) || f->prev_free != t) corruption_found();
    f->prev_free = x;
    t->next_free = x;
    x->next_free = f;
    x->prev_free = t;
    x->parent = nullptr;
    return;
  }
}

// Take x out of its tree bin. A node with a ring is replaced by the ring
// member before it (the earliest inserted of the rest); a node without one
// by its rightmost-deepest leaf.
//
// Every link that is written through is first seen to point back: the ring
// neighbours at x, x's parent at x from one of its child slots (or, for a
// root, x's parent is its root slot), x's children at x as their parent. A
// stale x, one taken out of its tree before (a block freed twice), fails
// these: its old parent has long moved on, and writing the replacement into
// whatever that parent slot is now would lose a subtree or empty a bin root
// behind the back of its map bit.
KO_COMMON_PATH void tree_bin_remove(heap_state* h, tree_chunk* x) {
  tree_chunk* xp = x->parent;
  tree_chunk* r;
  if (x->prev_free != x) {
    tree_chunk* f = x->next_free;
    r = x->prev_free;
    if (!passes_lower_bound(h, f) || f->prev_free != x || r->next_free != x) corruption_found();
    f->prev_free = r;
    r->next_free = f;
  } else {
    // A chunk alone with its size is a node of the tree, so it has a
    // parent; without this test a node whose parent link was cleared would
    // be taken for a ring member and stay in the tree while in use.
    if (xp == nullptr) corruption_found();
    tree_chunk** rp = &x->child[1];
    r = *rp;
    if (r == nullptr) {
      rp = &x->child[0];
      r = *rp;
    }
    if (r != nullptr) {
      for (;;) {
        tree_chunk** cp = &r->child[1];
        if (*cp == nullptr) cp = &r->child[0];
        if (*cp == nullptr) break;
        rp = cp;
        r = *cp;
      }
      lower_bound_check(h, rp);
      *rp = nullptr;
    }
  }
  if (xp == nullptr) return;
  // Only the low five bits are taken: an index overwritten with anything
  // larger then names some bin's root slot, never memory past the bins, and
  // the parent tests below find that x does not belong there.
  unsigned i = x->tree_index & (tree_bin_count - 1);
  tree_chunk** root = &h->tree_bins[i];
  if (*root == x) {
    if (xp != reinterpret_cast<tree_chunk*>(root)) corruption_found();
    *root = r;
    if (r == nullptr) {
      h->tree_map &= ~(1u << i);
      return;
    }
  } else {
    lower_bound_check(h, xp);
    if (xp->child[0] == x)
      xp->child[0] = r;
    else if (xp->child[1] == x)
      xp->child[1] = r;
    else
      corruption_found();
    if (r == nullptr) return;
  }
  lower_bound_check(h, r);
  r->parent = xp;
  for (int c = 0; c < 2; ++c) {
    tree_chunk* ch = x->child[c];
    if (ch != nullptr) {
      if (!passes_lower_bound(h, ch) || ch->parent != x) corruption_found();
      r->child[c] = ch;
      ch->parent = r;
    }
  }
}

}  // namespace ko
