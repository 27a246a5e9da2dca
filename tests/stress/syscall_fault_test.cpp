// Failing system calls: a scripted workload over all three families (the
// global heap, a separate heap on mapped memory and one on an odd caller
// buffer, the container extension) runs once for every call it makes of
// sbrk, mmap, munmap and mremap, with exactly that call failing: the k-th
// call of one kind, for every k up to the number the workload makes.
//
// Each run is a child process, so that each starts from a fresh global
// heap. After every step of a run:
//   - a failure is reported only by the step in which a call failed, and as
//     documented: a null block with errno ENOMEM, posix_memalign's 12, a
//     failed command or multi-allocation that changed nothing;
//   - every live block keeps its bytes, and resized blocks their prefix;
//   - every heap passes the heap-invariant checker, whose footprint figure
//     covers the segments, the live mapped chunks and any mapping a failed
//     munmap left behind;
//   - the memory counted is really held: every segment and every mapped
//     chunk is mapped, and break segments end below the break;
//   - the extension's byte counter equals its blocks' chunk bytes.
// At the end, with no call failing, everything is freed and allocated
// again: no block was lost and freed memory is used again.
#include "support/block_pattern.h"
#include "support/child_run.h"
#include "support/heap_checker.h"
#include "support/test_chain.h"
#include "support/test_heap.h"

#include "orvik_cont.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ko;
using namespace ko::test;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;
constexpr os_call fault_kinds[] = {os_call::sbrk, os_call::mmap, os_call::munmap, os_call::mremap};

const char* kind_name(os_call k) {
  switch (k) {
    case os_call::sbrk: return "sbrk";
    case os_call::mmap: return "mmap";
    case os_call::munmap: return "munmap";
    case os_call::mremap: return "mremap";
    default: return "?";
  }
}

// Where the workload's families live.
enum heap_id { global_heap, mapped_heap, buffer_heap, heap_count };

struct block {
  char* p = nullptr;
  size_t n = 0;
  uint64_t seed = 0;
  heap_id heap = global_heap;
  bool ext = false;  // handed out by the container extension
};

struct mapping {
  char* start;
  size_t length;
  heap_id heap = global_heap;
};

// One run of the workload, with at most one failing call.
class workload {
 public:
  workload(os_call kind, uint64_t k, bool use_break) : kind_(kind), k_(k), use_break_(use_break) {}

  void run();

 private:
  os_call kind_;
  uint64_t k_;  // 0: nothing fails
  bool use_break_;  // the global heap grows the break, or maps segments
  size_t step_ = 0;
  const char* step_name_ = "";
  bool fired_ = false;  // the failing call has been made
  block slots_[48];
  mspace heaps_[heap_count] = {};
  unsigned char* buffer_ = nullptr;
  uint64_t next_seed_ = 1;
  test_chain chain_;
  std::vector<block> chained_;
  std::vector<mapping> released_maps_;  // mappings of blocks handed to a release
  std::vector<mapping> leaked_;         // ... still mapped afterwards

  [[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The failing call was made during the current step.
  bool fired_in_step() const { return k_ != 0 && !fired_ && test_hooks[kind_].fail_countdown == 0; }

  heap_state* state(heap_id h) const { return h == global_heap ? &_gm_ : heap_of(heaps_[h]); }
  bool alive(heap_id h) const { return h == global_heap || heaps_[h] != nullptr; }

  void begin(const char* name);
  void end();
  void check();
  std::string held_problems(heap_id h);
  size_t mapped_bytes(heap_id h);
  bool still_mapped(const mapping& m) const;
  void note_release(const block& b);

  void fill(block& b, size_t from) { fill_pattern_from(b.p, from, b.n, b.seed); }
  bool intact(const block& b, size_t n) const { return pattern_intact(b.p, n, b.seed); }
  void keep(int s, void* p, size_t n, heap_id h, bool ext = false) {
    slots_[s] = block{static_cast<char*>(p), n, next_seed_++, h, ext};
    fill(slots_[s], 0);
  }
  // A failure is fine only in the step that made the failing call.
  void null_result(const char* what, bool errno_enomem) {
    if (!fired_in_step()) fail("%s failed, but no system call did", what);
    if (errno_enomem && errno != ENOMEM) fail("%s failed with errno %d, not ENOMEM", what, errno);
  }

  // The steps.
  void* heap_alloc(heap_id h, size_t n) {
    return h == global_heap ? komalloc(n) : mspace_malloc(heaps_[h], n);
  }
  void adopt(int s, void* p, size_t n, heap_id h, const char* what, size_t alignment = 16, bool ext = false);
  void alloc(int s, heap_id h, size_t n);
  void zeroed(int s, heap_id h, size_t count, size_t size);
  void resize(int s, size_t n, bool in_place);
  void aligned(int s, heap_id h, size_t alignment, size_t n);
  void posix_aligned(int s, size_t alignment, size_t n);
  void page_aligned(int s, size_t n, bool whole_pages);
  void group(int first, heap_id h, std::vector<size_t> sizes, bool same_size, bool own_array);
  void release(int s);
  void bulk(heap_id h, std::vector<int> which);
  void trim(heap_id h, size_t pad);
  void limited_alloc(heap_id h);
  void create(heap_id h);
  void destroy(heap_id h);
  void ext_alloc(int s, size_t n);
  void ext_command(int s, unsigned command, size_t object, size_t least, size_t preferred, int new_slot);
  void ext_grow(int s, size_t least, size_t most);
  void ext_shrink(int s, size_t preferred, size_t most);
  void ext_aligned(int s, size_t n, size_t alignment);
  void chain_nodes(size_t count, size_t bytes);
  void chain_arrays(std::vector<size_t> lengths, size_t element);
  void chained(int result, const chain_state& before);
  void chain_release();
  void free_everything();
};

void workload::fail(const char* format, ...) {
  char what[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  child_fails("%s call %llu failing: step %zu (%s): %s", kind_name(kind_), static_cast<unsigned long long>(k_), step_,
              step_name_, what);
}

void workload::begin(const char* name) {
  step_name_ = name;
  errno = 0;
  released_maps_.clear();
}

void workload::end() {
  bool fired_now = fired_in_step();
  for (const mapping& m : released_maps_) {
    bool owned = false;
    for (const block& b : slots_)
      if (b.p != nullptr && mapped_length(b.p) != 0) {
        char* start = b.p - 16 - chunk_of(b.p)->prior_size;
        owned |= start < m.start + m.length && m.start < start + mapped_length(b.p);
      }
    if (!owned && still_mapped(m)) {
      if (!(fired_now && kind_ == os_call::munmap)) fail("a released mapping is still mapped");
      leaked_.push_back(m);
    }
  }
  fired_ |= fired_now;
  check();
  ++step_;
}

bool workload::still_mapped(const mapping& m) const {
  unsigned char pages[256];
  for (size_t off = 0; off < m.length; off += sizeof pages * 4096) {
    size_t len = std::min(m.length - off, sizeof pages * 4096);
    if (mincore(m.start + off, len, pages) != 0) return false;
  }
  return true;
}

void workload::note_release(const block& b) {
  size_t len = mapped_length(b.p);
  if (len != 0) released_maps_.push_back({b.p - 16 - chunk_of(b.p)->prior_size, len, b.heap});
}

size_t workload::mapped_bytes(heap_id h) {
  size_t m = 0;
  for (const block& b : slots_)
    if (b.p != nullptr && b.heap == h) m += mapped_length(b.p);
  for (const mapping& l : leaked_)
    if (l.heap == h) m += l.length;
  return m;
}

// The memory a heap counts is memory it really holds.
std::string workload::held_problems(heap_id h) {
  heap_state* st = state(h);
  char* brk_now = static_cast<char*>(::sbrk(0));
  for (segment_record* s = &st->first_segment; st->top != nullptr && s != nullptr; s = s->next) {
    if (s->flags == break_memory && s->base + s->size > brk_now) return "a break segment ends past the break";
    if (s->flags & external_segment) continue;
    uintptr_t a = reinterpret_cast<uintptr_t>(s->base) & ~uintptr_t(4095);
    mapping m{reinterpret_cast<char*>(a), align_up(reinterpret_cast<uintptr_t>(s->base) + s->size - a, 4096)};
    if (!still_mapped(m)) return "a segment is not mapped";
  }
  for (const block& b : slots_)
    if (b.p != nullptr && b.heap == h && mapped_length(b.p) != 0 &&
        !still_mapped({b.p - 16 - chunk_of(b.p)->prior_size, mapped_length(b.p)}))
      return "a mapped chunk is not mapped";
  return "";
}

void workload::check() {
  uint64_t ext_bytes = 0;
  for (const block& b : slots_) {
    if (b.p == nullptr) continue;
    if (!intact(b, b.n)) fail("block %p of %zu bytes is damaged", static_cast<void*>(b.p), b.n);
    if (komalloc_usable_size(b.p) < b.n) fail("block %p has fewer than %zu usable bytes", static_cast<void*>(b.p), b.n);
    if (b.ext) ext_bytes += chunk_size(b.p);
  }
  for (const block& b : chained_) ext_bytes += chunk_size(b.p);
  if (chain_.blocks().size() != chained_.size() || chain_.element_count != chained_.size())
    fail("the chain lost its blocks");
  if (orvik_cont_in_use_memory() != ext_bytes)
    fail("the extension counts %llu bytes, its blocks hold %llu", static_cast<unsigned long long>(orvik_cont_in_use_memory()),
         static_cast<unsigned long long>(ext_bytes));
  for (int h = 0; h < heap_count; ++h) {
    if (!alive(heap_id(h))) continue;
    // First what is held, so that a heap counting memory it no longer has
    // is reported rather than walked into.
    std::string p = held_problems(heap_id(h));
    if (!p.empty()) fail("heap %d: %s", h, p.c_str());
    p = heap_problems(state(heap_id(h)), mapped_bytes(heap_id(h)));
    if (!p.empty()) fail("heap %d is unsound:\n%s", h, p.c_str());
  }
}

// ---------------------------------------------------------------------------
// Steps

// What an allocating step got: a block of n bytes for slot s, aligned as
// asked, or a failure as documented.
void workload::adopt(int s, void* p, size_t n, heap_id h, const char* what, size_t alignment, bool ext) {
  if (p == nullptr) {
    null_result(what, true);
    return;
  }
  if (reinterpret_cast<uintptr_t>(p) % alignment != 0) fail("%s is not %zu-aligned", what, alignment);
  keep(s, p, n, h, ext);
}

void workload::alloc(int s, heap_id h, size_t n) {
  if (!alive(h)) return;
  begin("allocate");
  adopt(s, heap_alloc(h, n), n, h, "an allocation");
  end();
}

void workload::zeroed(int s, heap_id h, size_t count, size_t size) {
  if (!alive(h)) return;
  begin("zeroed allocation");
  void* p = h == global_heap ? kocalloc(count, size) : mspace_calloc(heaps_[h], count, size);
  for (size_t i = 0; p != nullptr && i < count * size; ++i)
    if (static_cast<char*>(p)[i] != 0) fail("a zeroed block is not zero at byte %zu", i);
  adopt(s, p, count * size, h, "a zeroed allocation");
  end();
}

void workload::resize(int s, size_t n, bool in_place) {
  block& b = slots_[s];
  if (b.p == nullptr) return;
  begin(in_place ? "resize in place" : "resize");
  mspace m = heaps_[b.heap];
  if (!in_place) note_release(b);
  void* p = in_place ? (b.heap == global_heap ? korealloc_in_place(b.p, n) : mspace_realloc_in_place(m, b.p, n))
                     : (b.heap == global_heap ? korealloc(b.p, n) : mspace_realloc(m, b.p, n));
  if (p == nullptr) {
    // In place a refusal is an answer, not a failure.
    if (!in_place) null_result("a resize", true);
  } else {
    if (in_place && p != b.p) fail("an in-place resize moved the block");
    size_t kept = std::min(b.n, n);
    b.p = static_cast<char*>(p);
    if (!intact(b, kept)) fail("a resize from %zu to %zu bytes lost contents", b.n, n);
    b.n = n;
    fill(b, kept);
  }
  end();
}

void workload::aligned(int s, heap_id h, size_t alignment, size_t n) {
  if (!alive(h)) return;
  begin("aligned allocation");
  void* p = h == global_heap ? komemalign(alignment, n) : mspace_memalign(heaps_[h], alignment, n);
  adopt(s, p, n, h, "an aligned allocation", alignment);
  end();
}

void workload::posix_aligned(int s, size_t alignment, size_t n) {
  begin("posix_memalign");
  void* sentinel = &k_;
  void* p = sentinel;
  int r = koposix_memalign(&p, alignment, n);
  if (r != 0) {
    null_result("posix_memalign", false);
    if (r != ENOMEM || p != sentinel) fail("a failed posix_memalign gave %d and wrote the result", r);
  } else {
    if (reinterpret_cast<uintptr_t>(p) % alignment != 0) fail("a block is not %zu-aligned", alignment);
    keep(s, p, n, global_heap);
  }
  end();
}

void workload::page_aligned(int s, size_t n, bool whole_pages) {
  begin(whole_pages ? "pvalloc" : "valloc");
  void* p = whole_pages ? kopvalloc(n) : kovalloc(n);
  adopt(s, p, whole_pages ? align_up(n, 4096) : n, global_heap, "a page-aligned allocation", 4096);
  end();
}

// Grouped allocation into slots first, first + 1, ...; the library's own
// pointer array, when it makes one, goes into the slot after the blocks.
void workload::group(int first, heap_id h, std::vector<size_t> sizes, bool same_size, bool own_array) {
  if (!alive(h)) return;
  begin(same_size ? "independent_calloc" : "independent_comalloc");
  size_t n = sizes.size();
  std::vector<void*> caller(n, &k_);
  void** given = own_array ? nullptr : caller.data();
  mspace m = heaps_[h];
  void** r = same_size ? (h == global_heap ? koindependent_calloc(n, sizes[0], given)
                                           : mspace_independent_calloc(m, n, sizes[0], given))
                       : (h == global_heap ? koindependent_comalloc(n, sizes.data(), given)
                                           : mspace_independent_comalloc(m, n, sizes.data(), given));
  if (r == nullptr) {
    null_result("a grouped allocation", true);
    if (caller[0] != &k_) fail("a failed grouped allocation wrote the caller's array");
  } else {
    std::vector<void*> blocks(r, r + n);
    for (size_t i = 0; i < n; ++i) {
      size_t bytes = same_size ? sizes[0] : sizes[i];
      if (same_size)
        for (size_t j = 0; j < bytes; ++j)
          if (static_cast<char*>(blocks[i])[j] != 0) fail("a zeroed group block is not zero");
      keep(first + static_cast<int>(i), blocks[i], bytes, h);
    }
    if (own_array) keep(first + static_cast<int>(n), r, n * sizeof(void*), h);
  }
  end();
}

void workload::release(int s) {
  block& b = slots_[s];
  if (b.p == nullptr) return;
  begin(b.ext ? "orvik_cont_free" : "free");
  note_release(b);
  if (b.ext)
    orvik_cont_free(b.p);
  else if (b.heap == global_heap)
    kofree(b.p);
  else
    mspace_free(heaps_[b.heap], b.p);
  b = block{};
  end();
}

void workload::bulk(heap_id h, std::vector<int> which) {
  if (!alive(h)) return;
  begin("bulk free");
  std::vector<void*> array;
  for (int s : which)
    if (slots_[s].p != nullptr) {
      note_release(slots_[s]);
      array.push_back(slots_[s].p);
      slots_[s] = block{};
    }
  size_t r = h == global_heap ? kobulk_free(array.data(), array.size())
                              : mspace_bulk_free(heaps_[h], array.data(), array.size());
  if (r != 0) fail("bulk free returned %zu", r);
  for (void* p : array)
    if (p != nullptr) fail("bulk free left a block in its array");
  end();
}

void workload::trim(heap_id h, size_t pad) {
  if (!alive(h)) return;
  begin("trim");
  size_t before = state(h)->footprint;
  int r = h == global_heap ? komalloc_trim(pad) : mspace_trim(heaps_[h], pad);
  if (r != (state(h)->footprint < before ? 1 : 0)) fail("trim returned %d, the footprint went from %zu to %zu", r, before,
                                                         state(h)->footprint);
  end();
}

// Under a footprint limit just above what a heap holds, a request larger
// than all it holds is refused without a system call and without errno.
void workload::limited_alloc(heap_id h) {
  if (!alive(h)) return;
  begin("allocation under a footprint limit");
  mspace m = heaps_[h];
  size_t limit = state(h)->footprint + 64 * KiB;
  if (h == global_heap)
    komalloc_set_footprint_limit(limit);
  else
    mspace_set_footprint_limit(m, limit);
  uint64_t calls = test_hooks[os_call::mmap].count + test_hooks[os_call::sbrk].count;
  void* p = heap_alloc(h, state(h)->footprint + 64 * KiB);
  if (p != nullptr || errno != 0) fail("a request past the footprint limit gave %p, errno %d", p, errno);
  if (test_hooks[os_call::mmap].count + test_hooks[os_call::sbrk].count != calls)
    fail("a request past the footprint limit asked the system");
  if (h == global_heap)
    komalloc_set_footprint_limit(0);
  else
    mspace_set_footprint_limit(m, 0);
  end();
}

void workload::create(heap_id h) {
  begin("create a heap");
  if (h == mapped_heap) {
    heaps_[h] = create_mspace(64 * KiB, 1);
  } else {
    // An odd start and an odd length, inside memory of the test's own.
    buffer_ = static_cast<unsigned char*>(mmap(nullptr, 64 * KiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                               -1, 0));
    heaps_[h] = create_mspace_with_base(buffer_ + 7, 20000 + 3, 0);
    if (heaps_[h] == nullptr) fail("a heap on a caller's buffer was refused");
  }
  if (heaps_[h] == nullptr) null_result("create_mspace", false);
  end();
}

void workload::destroy(heap_id h) {
  if (!alive(h)) return;
  // Blocks with mappings of their own outlive a destroyed heap: give them
  // back first; the rest goes with the heap.
  for (int s = 0; s < 48; ++s)
    if (slots_[s].p != nullptr && slots_[s].heap == h && mapped_length(slots_[s].p) != 0) release(s);
  begin("destroy a heap");
  size_t expect = 0;
  for (segment_record* r = &state(h)->first_segment; r != nullptr; r = r->next)
    if ((r->flags & (use_map | external_segment)) == use_map) expect += r->size;
  for (block& b : slots_)
    if (b.heap == h) b = block{};
  // Mappings a failed munmap left behind are the process's now.
  for (mapping& l : leaked_)
    if (l.heap == h) l.heap = heap_count;
  size_t r = destroy_mspace(heaps_[h]);
  heaps_[h] = nullptr;
  if (r != expect && !fired_in_step()) fail("destroy gave back %zu bytes of %zu", r, expect);
  end();
}

void workload::ext_alloc(int s, size_t n) {
  begin("orvik_cont_malloc");
  adopt(s, orvik_cont_malloc(n), n, global_heap, "orvik_cont_malloc", 16, true);
  end();
}

void workload::ext_command(int s, unsigned command, size_t object, size_t least, size_t preferred, int new_slot) {
  block& b = slots_[s];
  if (b.p == nullptr) return;
  begin("allocation command");
  size_t usable = komalloc_usable_size(b.p), received = 0;
  command_result r = orvik_cont_allocation_command(command, object, least, preferred, &received, b.p);
  if (r.block == nullptr) {
    if (command & cmd_new_block) null_result("an allocation command", true);
    if (komalloc_usable_size(b.p) != usable || (received != 0 && received != usable))
      fail("a failed command changed the block or received %zu", received);
  } else if (r.from_reuse) {
    if (received != komalloc_usable_size(r.block) || received < least) fail("a grown block received %zu", received);
    if (r.block != b.p) memmove(r.block, b.p, b.n);  // grown backwards: the caller moves its bytes
    b.p = static_cast<char*>(r.block);
    size_t kept = b.n;
    b.n = std::min(received, preferred);
    fill(b, kept);
  } else {
    if (komalloc_usable_size(b.p) != usable) fail("a new block changed the reused one");
    keep(new_slot, r.block, std::min(received, preferred), global_heap, true);
  }
  end();
}

void workload::ext_grow(int s, size_t least, size_t most) {
  block& b = slots_[s];
  if (b.p == nullptr) return;
  begin("orvik_cont_grow");
  size_t usable = komalloc_usable_size(b.p), received = 1;
  if (orvik_cont_grow(b.p, least, most, &received)) {
    if (received != komalloc_usable_size(b.p) || received < least) fail("a grown block received %zu", received);
    size_t kept = std::min(b.n, received);
    b.n = std::min(received, most);
    fill(b, kept);
  } else if (received != 1 || komalloc_usable_size(b.p) != usable) {
    fail("a refused growth changed the block or its received size");
  }
  end();
}

void workload::ext_shrink(int s, size_t preferred, size_t most) {
  block& b = slots_[s];
  if (b.p == nullptr) return;
  begin("orvik_cont_shrink");
  size_t usable = komalloc_usable_size(b.p), received = 0;
  if (orvik_cont_shrink(b.p, preferred, most, &received, 1)) {
    if (received != komalloc_usable_size(b.p) || received < preferred) fail("a shrunk block received %zu", received);
    b.n = std::min(b.n, received);
  } else if (received != usable || komalloc_usable_size(b.p) != usable) {
    fail("a refused shrink changed the block");
  }
  end();
}

void workload::ext_aligned(int s, size_t n, size_t alignment) {
  begin("orvik_cont_memalign");
  adopt(s, orvik_cont_memalign(n, alignment), n, global_heap, "orvik_cont_memalign", alignment, true);
  end();
}

// Chain blocks carry their link in their first word; the rest is not
// looked at, only the chain's own integrity.
void workload::chain_nodes(size_t count, size_t bytes) {
  begin("multi-allocation of nodes");
  chain_state before = state_of(chain_);
  chained(orvik_cont_multialloc_nodes(count, bytes, 0, &chain_), before);
  end();
}

void workload::chain_arrays(std::vector<size_t> lengths, size_t element) {
  begin("multi-allocation of arrays");
  chain_state before = state_of(chain_);
  chained(orvik_cont_multialloc_arrays(lengths.size(), lengths.data(), element, 0, &chain_), before);
  end();
}

void workload::chained(int result, const chain_state& before) {
  if (result) {
    chained_.clear();
    for (void* p : chain_.blocks()) chained_.push_back(block{static_cast<char*>(p), 0, 0, global_heap, true});
  } else {
    null_result("a multi-allocation", true);
    if (!(state_of(chain_) == before)) fail("a failed multi-allocation changed the chain");
  }
}

void workload::chain_release() {
  begin("multidealloc");
  orvik_cont_multidealloc(&chain_);
  chain_.reset();
  chained_.clear();
  end();
}

// Everything back, then allocated again from the memory given back.
void workload::free_everything() {
  for (int s = 0; s < 48; ++s) release(s);
  chain_release();
  destroy(mapped_heap);
  destroy(buffer_heap);
  begin("everything freed");
  if (orvik_cont_in_use_memory() != 0) fail("the extension still counts bytes");
  end();
  // What is freed is used again: a second round of the same blocks needs
  // no more memory than the first.
  size_t first_round = 0;
  for (int round = 0; round < 2; ++round) {
    bool all = true;
    for (int s = 0; s < 8; ++s) {
      alloc(s, global_heap, 1000 + 3000 * s);
      all &= slots_[s].p != nullptr;
    }
    if (round == 0 && all) first_round = _gm_.footprint;
    if (round == 1 && first_round != 0 && _gm_.footprint > first_round)
      fail("memory freed was not used again: the footprint grew from %zu to %zu", first_round, _gm_.footprint);
    for (int s = 0; s < 8; ++s) release(s);
  }
  trim(global_heap, 0);
}

void workload::run() {
  reset_platform_hooks();
  if (komallopt(KO_M_USE_BREAK, use_break_ ? 1 : 0) != 1) fail("the break setting was refused");
  if (k_ != 0) test_hooks[kind_].fail_countdown = k_;
  // The global heap: the break, mappings of its own, resizing, alignment,
  // zeroed and grouped blocks.
  alloc(0, global_heap, 100);
  alloc(1, global_heap, 300 * KiB);
  zeroed(2, global_heap, 1000, 100);
  resize(0, 5000, false);
  resize(1, 700 * KiB, false);
  resize(1, 280 * KiB, true);
  resize(1, 900 * KiB, true);
  aligned(3, global_heap, 4096, 50000);
  posix_aligned(4, 64, 3000);
  page_aligned(5, 10000, false);
  page_aligned(6, 5000, true);
  group(7, global_heap, {200, 200, 200, 200, 200}, true, true);
  group(13, global_heap, {10, 2000, 70000}, false, false);
  alloc(16, global_heap, 3 * MiB);
  release(16);
  bulk(global_heap, {7, 8, 9, 10, 11, 12});
  for (int s = 17; s < 25; ++s) alloc(s, global_heap, 250 * KiB - 64);
  for (int s = 17; s < 25; ++s) release(s);  // the top passes the trim threshold
  release(2);
  trim(global_heap, 0);
  limited_alloc(global_heap);
  // A separate heap on mapped memory, outgrowing it.
  create(mapped_heap);
  for (int s = 25; s < 29; ++s) alloc(s, mapped_heap, 40 * KiB);
  alloc(29, mapped_heap, 400 * KiB);
  resize(29, 800 * KiB, false);
  resize(25, 120 * KiB, false);
  zeroed(30, mapped_heap, 10, 3000);
  for (int s = 26; s < 29; ++s) release(s);
  trim(mapped_heap, 0);
  limited_alloc(mapped_heap);
  // A separate heap on a caller's buffer, outgrowing it.
  create(buffer_heap);
  for (int s = 31; s < 35; ++s) alloc(s, buffer_heap, 9000);
  aligned(35, buffer_heap, 256, 20000);
  group(36, buffer_heap, {100, 6000, 300}, false, true);
  bulk(buffer_heap, {31, 32, 33});
  trim(buffer_heap, 0);
  // The container extension: commands, growth both ways, shrinking,
  // mapped blocks, chains.
  ext_alloc(40, 500);
  ext_command(40, cmd_grow_forward | cmd_new_block, 1, 600, 2000, 41);
  ext_alloc(42, 200);
  ext_alloc(43, 100);
  release(42);
  ext_command(43, cmd_grow_backward, 1, 304, 304, 44);
  ext_alloc(45, 400 * KiB);
  ext_shrink(45, 100 * KiB, 120 * KiB);
  ext_grow(45, 300 * KiB, 600 * KiB);
  ext_grow(40, 3000, 9000);
  ext_aligned(46, 1000, 256);
  ext_command(43, cmd_new_block, 1, 10 * KiB, 400 * KiB, 47);
  chain_nodes(300, 24);
  chain_arrays({10, 20, 500, 3}, 8);
  chain_release();
  chain_nodes(50, 5000);
  destroy(mapped_heap);
  destroy(buffer_heap);
  free_everything();
  if (buffer_ != nullptr) munmap(buffer_, 64 * KiB);
}

// ---------------------------------------------------------------------------
// The campaign

// Runs the workload in a child; a dry run (k 0) sends back how many calls
// of each kind it made.
child_outcome run_child(bool use_break, os_call kind, uint64_t k, uint64_t* counts = nullptr) {
  return run_in_child(
      [&](int data_fd) {
        workload(kind, k, use_break).run();
        uint64_t c[4];
        for (int i = 0; i < 4; ++i) c[i] = test_hooks[fault_kinds[i]].count;
        if (write(data_fd, c, sizeof c) != sizeof c) _exit(2);
      },
      counts, counts != nullptr ? 4 * sizeof(uint64_t) : 0);
}

// Lowering the break takes a look at the break and the move, whose result
// says where it left the break. A call of sbrk failing after the move must
// not make the heap go on counting the memory above the new break and
// handing it out.
TEST(SystemCallFaults, TrimFollowedByAFailingBreakCall) {
  platform_reset hooks;
  void* p = komalloc(1 * MiB);  // the heap's first memory comes from the break
  ASSERT_NE(p, nullptr);
  kofree(p);  // a top of over 1 MiB, below the trim threshold
  char* end = _gm_.first_segment.base + _gm_.first_segment.size;
  ASSERT_EQ(end, static_cast<char*>(sbrk(0)));
  test_hooks[os_call::sbrk].fail_countdown = 3;
  int r = komalloc_trim(0);
  char* now = static_cast<char*>(sbrk(0));
  ASSERT_LT(now, end);  // the break did move
  EXPECT_EQ(_gm_.first_segment.base + _gm_.first_segment.size, now);
  EXPECT_EQ(r, 1);
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Another party in the process may move the break between two of the
// heap's calls. Whatever the heap then counts as its own must be memory its
// own moves gave it, and the other party's memory must stay the other's:
// the page the other party took is written by it while the heap hands out
// all its top, and both must stay intact.
struct foreign_page {
  char* at = nullptr;
  static constexpr size_t length = 8192;
  // The other party's memory, taken by the shift just before the given sbrk
  // call from now.
  static void arm(uint64_t before_call) {
    test_hooks.break_shift = static_cast<intptr_t>(length);
    test_hooks.break_shift_countdown = before_call;
  }
  void claim() {
    at = static_cast<char*>(sbrk(0)) - length;
    memset(at, 0x5a, length);
  }
  bool intact() const {
    for (size_t i = 0; i < length; ++i)
      if (at[i] != 0x5a) return false;  // the other party's bytes
    return true;
  }
};

// Draws the whole top of the global heap, writing every byte of it.
void use_all_of_the_top() {
  size_t n = _gm_.top_size - 64;
  void* p = komalloc(n);
  ASSERT_NE(p, nullptr);
  memset(p, 0xa5, n);
  kofree(p);
}

// Growth off the break when mapping fails: the heap moves the break by
// what it needs, then looks where the break is. Memory another party took
// in between lies above the heap's and is not the heap's.
TEST(ForeignBreakMoves, GrowthOffTheBreakKeepsToWhatItsMoveGave) {
  platform_reset hooks;
  test_hooks[os_call::mmap].fail_all = true;
  test_hooks[os_call::sbrk].fail_countdown = 1;  // contiguous growth is given up at its first look
  foreign_page other;
  foreign_page::arm(3);                          // before the look after the move
  ASSERT_NE(komalloc(100), nullptr);
  other.claim();
  segment_record& s = _gm_.first_segment;
  EXPECT_LE(s.base + s.size, other.at);
  use_all_of_the_top();
  EXPECT_TRUE(other.intact());
  EXPECT_HEAP_OK(&_gm_, 0);
}

// Lowering the break: memory another party takes just after the move is
// that party's; the pages the move gave back are gone from the heap whoever
// holds them now.
TEST(ForeignBreakMoves, TrimLetsGoOfWhatItsMoveGaveBack) {
  platform_reset hooks;
  void* p = komalloc(1 * MiB);
  ASSERT_NE(p, nullptr);
  kofree(p);
  char* end = _gm_.first_segment.base + _gm_.first_segment.size;
  ASSERT_EQ(end, static_cast<char*>(sbrk(0)));
  foreign_page other;
  EXPECT_EQ(komalloc_trim(0), 1);
  sbrk(foreign_page::length);  // the other party grows the break at once
  other.claim();
  segment_record& s = _gm_.first_segment;
  EXPECT_LT(s.base + s.size, end);
  EXPECT_LE(s.base + s.size, other.at);
  use_all_of_the_top();
  EXPECT_TRUE(other.intact());
  EXPECT_HEAP_OK(&_gm_, 0);
}

// The global heap grows the break (as the process's malloc does) or lives
// on mapped segments alone.
class SystemCallFaults : public testing::TestWithParam<bool> {};

TEST_P(SystemCallFaults, EveryCallOfEveryKindFailingInTurn) {
  bool use_break = GetParam();
  printf("global heap on %s\n", use_break ? "the break" : "mapped segments");
  uint64_t counts[4] = {};
  child_outcome dry = run_child(use_break, os_call::sbrk, 0, counts);
  ASSERT_TRUE(dry.passed) << "the workload fails with no call failing:\n" << dry.output;
  size_t runs = 0;
  for (int i = 0; i < 4; ++i) {
    os_call kind = fault_kinds[i];
    if (use_break || kind != os_call::sbrk) {
      EXPECT_GT(counts[i], 0u) << "the workload makes no " << kind_name(kind) << " call";
    }
    for (uint64_t k = 1; k <= counts[i]; ++k) {
      child_outcome o = run_child(use_break, kind, k);
      ++runs;
      EXPECT_TRUE(o.passed) << kind_name(kind) << " call " << k << " of " << counts[i] << " failing:\n" << o.output;
    }
    printf("%s: %llu calls, each failed in turn\n", kind_name(kind), static_cast<unsigned long long>(counts[i]));
  }
  printf("runs with one failing call: %zu\n", runs);
}
INSTANTIATE_TEST_SUITE_P(GlobalHeap, SystemCallFaults, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "OnTheBreak" : "OnMappings"; });

}  // namespace
