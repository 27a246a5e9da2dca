// fault_table: what the library does with one program fault.
//
// Each trial runs in a child process of its own. The child builds a random
// heap state on the global heap (random allocations and frees, each block
// filled with a pattern), injects one fault of the class under test, makes
// the heap act on it (the provoking operations), and then runs 2,000 random
// operations with the heap-invariant checker after each and every block's
// pattern verified before it is freed or resized. The outcome is one of
//
//   aborted  the library ended the process with abort(): the fault was caught
//            (perhaps only when the damaged bookkeeping came to be used, after
//            the checker had already seen it, but before any block's
//            contents suffered)
//   crashed  another signal (a fault in the library or in the program after
//            the library handed out or unmapped memory it should not have)
//   hung     no end within the time limit
//   damage   a block's contents or the program's own memory changed (the
//            trial stops there), or the checker found the heap unsound and
//            the run went on to its end: the fault spread silently
//   silent   nothing found: the fault left no trace the run could see
//
// fault_table drives the global heap by the library's own names (komalloc,
// kofree, ...); its heap grows as the library called by name grows it, and
// KOMALLOC_USE_BREAK=1 in the environment gives the break-owning form.
// fault_table_malloc is the same program through malloc, calloc, memalign,
// realloc, free and malloc_trim of the drop-in replacement, which is its
// malloc, with the thread cache on: a block freed into the cache is, to
// the heap and to the checker, a chunk in use (KOMALLOC_THREAD_CACHE=0
// turns the cache off).
//
// Usage:
//   fault_table [--trials N] [--jobs J] [--seed S] [--class NAME]
//               [--variants] [--list] [--ops N] [--time-limit SECONDS]
//               [--require CLASS:OUTCOME:PERCENT]...
//   fault_table --replay CLASS TRIAL [--seed S]    (in this process, verbose)
//
// Each --require is a floor: of the trials of CLASS, at least PERCENT must
// end in OUTCOME (aborted, crashed, hung, damage or silent). The table is
// printed in full either way, then one line for each floor; a floor not
// met makes the exit status 1.
//
// The same seed gives the same trials (addresses aside, which the kernel
// chooses), so a table before and after a change compares like with like.
#include "support/heap_checker.h"
#include "support/block_pattern.h"

#include "core/heap_model.h"

#include "komalloc.h"

#ifdef KO_FAULT_TABLE_MALLOC
#include <malloc.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace ko;
using namespace ko::test;

// The global heap, as the probe library shows it (see probe.cpp).
heap_state* probe_global_heap();

namespace {

heap_state* gm() { return probe_global_heap(); }

// The heap calls of the trials: the library's own names, or the C
// library's names served by the drop-in replacement.
#ifdef KO_FAULT_TABLE_MALLOC
void* heap_alloc(size_t n) { return malloc(n); }
void* heap_zeroed(size_t count, size_t n) { return calloc(count, n); }
void* heap_aligned(size_t a, size_t n) { return memalign(a, n); }
void* heap_resize(void* p, size_t n) { return realloc(p, n); }
void heap_free(void* p) { free(p); }
void heap_trim() { malloc_trim(0); }
// A freed block of a cached size waits in the thread's cache: its chunk
// still reads in use, and malloc_usable_size, which knows the cache, gives
// 0 for it. (A block that merged into a free neighbour keeps a stale header
// that reads in use too, but then its usable size is not 0.)
bool waits_in_cache(const void* block) {
  return !reads_free(chunk_of(block)) && malloc_usable_size(const_cast<void*>(block)) == 0;
}
#else
void* heap_alloc(size_t n) { return komalloc(n); }
void* heap_zeroed(size_t count, size_t n) { return kocalloc(count, n); }
void* heap_aligned(size_t a, size_t n) { return komemalign(a, n); }
void* heap_resize(void* p, size_t n) { return korealloc(p, n); }
void heap_free(void* p) { kofree(p); }
void heap_trim() { komalloc_trim(0); }
bool waits_in_cache(const void*) { return false; }
#endif

// The bytes of the heap's live mapped chunks that are not the trial's own
// (the C library's and the C++ runtime's, when the heap is their malloc):
// what the footprint holds beyond the segments before the trial starts.
size_t foreign_mapped_bytes() {
  heap_state* h = gm();
  if (h->top == nullptr) return 0;
  size_t segments = 0;
  for (segment_record* s = &h->first_segment; s != nullptr; s = s->next) segments += s->size;
  return h->footprint - segments;
}

constexpr size_t KiB = 1024;
constexpr int exit_damage = 10;
constexpr int exit_setup = 11;  // the trial could not set up its fault
unsigned time_limit_seconds = 30;  // a trial still running then counts as hung

// ---------------------------------------------------------------------------
// One child's run

struct live_block {
  void* p;
  size_t n;
  uint64_t tag;
};

int report_fd = -1;
bool verbose = false;
size_t run_ops = 2000;

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof buf - 1 ? static_cast<size_t>(n) : sizeof buf - 2;
  buf[len++] = '\n';
  if (report_fd >= 0) {
    ssize_t w = write(report_fd, buf, len);
    (void)w;
  }
  if (verbose) fwrite(buf, 1, len, stderr);
}

[[noreturn]] void damage(const char* what, const std::string& detail) {
  std::string d = detail.substr(0, 300);
  for (char& c : d)
    if (c == '\n') c = ';';
  report("damage: %s %s", what, d.c_str());
  _exit(exit_damage);
}

class trial_run {
 public:
  explicit trial_run(uint64_t seed) : rng(seed), mapped(foreign_mapped_bytes()) {}

  std::mt19937_64 rng;
  std::vector<live_block> live;
  size_t mapped;  // of the heap's live mapped chunks, for the checker
  uint64_t next_tag = 1;
  bool checking = false;
  bool unsound = false;
  size_t step = 0;

  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }

  size_t random_size() {
    unsigned r = static_cast<unsigned>(rng() % 1000);
    if (r < 800) return 1 + rng() % 512;
    if (r < 975) return 513 + rng() % (16 * KiB);
    if (r < 995) return 16 * KiB + rng() % (200 * KiB);
    return 256 * KiB + rng() % (768 * KiB);
  }

  // The heap checker's first finding is reported and the run goes on: the
  // library may still catch the fault when it comes to use the damaged
  // bookkeeping, and the trial then ends in abort() after all.
  void check() {
    if (!checking || unsound) return;
    std::string problems = heap_problems(gm(), mapped);
    if (problems.empty()) return;
    unsound = true;
    std::string d = problems.substr(0, 300);
    for (char& c : d)
      if (c == '\n') c = ';';
    report("damage: heap unsound at step %zu: %s", step, d.c_str());
  }

  void verify(const live_block& b) {
    size_t bad = pattern_mismatch(b.p, b.n, b.tag);
    if (bad != b.n) {
      char buf[128];
      snprintf(buf, sizeof buf, "block %p of %zu bytes changed at byte %zu", b.p, b.n, bad);
      damage("contents:", buf);
    }
  }

  void add(void* p, size_t n) {
    if (p == nullptr) return;
    live_block b{p, n, next_tag++};
    fill_pattern(p, n, b.tag);
    mapped += mapped_length(p);
    live.push_back(b);
  }

  void alloc() {
    size_t n = random_size();
    add(heap_alloc(n), n);
  }
  void zeroed() {
    size_t n = random_size();
    void* p = heap_zeroed(1, n);
    if (p != nullptr)
      for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char*>(p)[i] != 0) damage("contents:", "zeroed block not zero");
    add(p, n);
  }
  void aligned() {
    size_t a = size_t(32) << below(8);
    size_t n = random_size();
    void* p = heap_aligned(a, n);
    if (p != nullptr && reinterpret_cast<uintptr_t>(p) % a != 0) damage("contents:", "aligned block misaligned");
    add(p, n);
  }
  // Forget block k and return it (its pattern verified first).
  live_block take(size_t k) {
    live_block b = live[k];
    verify(b);
    mapped -= mapped_length(b.p);
    live[k] = live.back();
    live.pop_back();
    return b;
  }
  void release(size_t k) { heap_free(take(k).p); }
  void resize(size_t k) {
    live_block b = take(k);
    size_t n = random_size();
    std::vector<unsigned char> prefix(static_cast<unsigned char*>(b.p),
                                      static_cast<unsigned char*>(b.p) + (n < b.n ? n : b.n));
    void* p = heap_resize(b.p, n);
    if (p == nullptr) {  // the old block is still valid and unchanged
      add_existing(b);
      return;
    }
    if (memcmp(p, prefix.data(), prefix.size()) != 0) damage("contents:", "resized block lost data");
    add(p, n);
  }
  void add_existing(const live_block& b) {
    mapped += mapped_length(b.p);
    live.push_back(b);
  }

  // One random operation; growing: more allocations than frees.
  void random_op(size_t max_live, bool growing = false) {
    unsigned r = static_cast<unsigned>(rng() % 1000);
    if (r < 2) {
      heap_trim();
    } else if (live.empty() || (live.size() < max_live && r < (growing ? 650 : 480))) {
      if (r < 40)
        zeroed();
      else if (r < 60)
        aligned();
      else
        alloc();
    } else if (r < 560) {
      resize(below(live.size()));
    } else {
      release(below(live.size()));
    }
    ++step;
    check();
  }

  // The live block whose chunk is c, or -1.
  long index_of_chunk(const chunk* c) const {
    for (size_t i = 0; i < live.size(); ++i)
      if (chunk_of(live[i].p) == c) return static_cast<long>(i);
    return -1;
  }
  long index_of_block(const void* p) const {
    for (size_t i = 0; i < live.size(); ++i)
      if (live[i].p == p) return static_cast<long>(i);
    return -1;
  }
  // An ordinary (not mapped) live block, or -1.
  long random_ordinary() {
    for (int tries = 0; tries < 1000 && !live.empty(); ++tries) {
      size_t k = below(live.size());
      if (!is_mapped(chunk_of(live[k].p))) return static_cast<long>(k);
    }
    return -1;
  }
};

// ---------------------------------------------------------------------------
// Fault values: what a faulty program writes.

enum class value_kind { zero, small_int, random, text, heap_pointer, stack_pointer, count };
const char* const value_names[] = {"zero", "small int", "random", "text", "heap pointer", "stack pointer"};

uint64_t fault_value(trial_run& t, value_kind k) {
  switch (k) {
    case value_kind::zero: return 0;
    case value_kind::small_int: return 1 + t.below(1000);
    case value_kind::random: return t.rng();
    case value_kind::text: {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= uint64_t(32 + t.below(95)) << (8 * i);
      return v;
    }
    case value_kind::heap_pointer:
      return t.live.empty() ? 0 : reinterpret_cast<uintptr_t>(t.live[t.below(t.live.size())].p);
    case value_kind::stack_pointer: {
      volatile char here = 0;
      return reinterpret_cast<uintptr_t>(&here) & ~uint64_t(15);
    }
    case value_kind::count: break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Fault classes. Each builds on the random state, injects its fault and
// provokes the heap into acting on it; it returns a short description.

using fault_fn = void (*)(trial_run&);

std::string describe(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string describe(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The chunks next to live block k in address order (null where there is
// none, such as before a segment's first chunk).
void neighbours(trial_run& t, size_t k, const walked_chunk** before, const walked_chunk** after,
                std::vector<walked_chunk>& walk) {
  walk = walk_chunks(gm());
  *before = *after = nullptr;
  chunk* c = chunk_of(t.live[k].p);
  for (size_t i = 0; i < walk.size(); ++i)
    if (walk[i].at == c) {
      if (i > 0 && chunk_at(walk[i - 1].at, walk[i - 1].size) == c) *before = &walk[i - 1];
      if (i + 1 < walk.size() && chunk_at(c, walk[i].size) == walk[i + 1].at) *after = &walk[i + 1];
    }
}

const char* where_freed(const void* block) {
  if (waits_in_cache(block)) return "the thread cache";
  return place_name(place_of(gm(), chunk_of(block)));
}

void double_free(trial_run& t) {
  unsigned variant = static_cast<unsigned>(t.below(4));
  if (variant == 3) {
    // A mapped block, if there is one.
    for (size_t k = 0; k < t.live.size(); ++k)
      if (is_mapped(chunk_of(t.live[k].p))) {
        void* p = t.take(k).p;
        report("variant: mapped block");
        report("fault: double free of a mapped block");
        heap_free(p);
        heap_free(p);
        return;
      }
    variant = 0;
  }
  long k = t.random_ordinary();
  if (k < 0) _exit(exit_setup);
  if (variant == 1) {
    // The reproducer's shape: both neighbours free first, so the block
    // merges with both when it is freed.
    for (int tries = 0; tries < 200; ++tries) {
      std::vector<walked_chunk> walk;
      const walked_chunk *b, *a;
      neighbours(t, static_cast<size_t>(k), &b, &a, walk);
      long bi = b ? t.index_of_chunk(b->at) : -1;
      long ai = a ? t.index_of_chunk(a->at) : -1;
      if (bi >= 0 && ai >= 0 && !is_mapped(b->at) && !is_mapped(a->at)) {
        void* bp = t.live[bi].p;
        void* ap = t.live[ai].p;
        void* p = t.live[k].p;
        t.take(static_cast<size_t>(t.index_of_block(bp)));
        t.take(static_cast<size_t>(t.index_of_block(ap)));
        t.take(static_cast<size_t>(t.index_of_block(p)));
        bool order = t.below(2);
        size_t cs = size_of(chunk_of(p));
        heap_free(order ? bp : ap);
        heap_free(order ? ap : bp);
        heap_free(p);
        report("variant: both neighbours free");
        report("fault: double free after both neighbours were freed (chunk %zu, the first into %s)", cs,
               where_freed(order ? bp : ap));
        heap_free(p);
        return;
      }
      k = t.random_ordinary();
    }
    variant = 0;
  }
  void* p = t.take(static_cast<size_t>(k)).p;
  size_t cs = size_of(chunk_of(p));
  heap_free(p);
  const char* placed = where_freed(p);
  if (variant == 2) {
    // Other blocks freed in between (neighbours, when they are live).
    size_t n = 1 + t.below(4);
    for (size_t i = 0; i < n && !t.live.empty(); ++i) t.release(t.below(t.live.size()));
    report("variant: after other frees");
    report("fault: double free after %zu other frees (chunk %zu, first into %s)", n, cs, placed);
    heap_free(p);
    return;
  }
  report("variant: at once");
  report("fault: double free at once (chunk %zu, into %s)", cs, placed);
  heap_free(p);
  return;
}

// A write past the end of block k's usable bytes lands on the size word of
// the chunk after it. The block and its successor, when that is a live
// block, are then freed in random order.
void overflow(trial_run& t, size_t bytes) {
  long k = t.random_ordinary();
  if (k < 0) _exit(exit_setup);
  live_block b = t.live[k];
  chunk* next = chunk_after(chunk_of(b.p));
  const char* next_kind = "in use";
  if (next == gm()->top)
    next_kind = "the top";
  else if (next == gm()->spare)
    next_kind = "the spare";
  else if (reads_free(next))
    next_kind = "a binned chunk";
  else if (waits_in_cache(block_of(next)))
    next_kind = "a cached block";
  unsigned char* at = static_cast<unsigned char*>(b.p) + usable_size_of(chunk_of(b.p));
  std::string what;
  if (bytes == 1) {
    unsigned char old = *at;
    unsigned char v = t.below(2) ? 0 : static_cast<unsigned char>(t.rng());
    if (v == old) v = static_cast<unsigned char>(old ^ (1u << t.below(8)));
    what = describe("1 byte %s into %s", v == 0 ? "zero" : "random", next_kind);
    report("variant: %s", what.c_str());
    report("fault: overflow of 1 byte 0x%02x over 0x%02x into %s", v, old, next_kind);
    *at = v;
  } else {
    value_kind vk = static_cast<value_kind>(t.below(static_cast<size_t>(value_kind::count)));
    uint64_t old;
    memcpy(&old, at, 8);
    uint64_t v = fault_value(t, vk);
    if (v == old) v ^= 16;
    what = describe("8 bytes %s into %s", value_names[int(vk)], next_kind);
    report("variant: %s", what.c_str());
    report("fault: overflow of 8 bytes (%s) 0x%" PRIx64 " over 0x%" PRIx64 " into %s", value_names[int(vk)], v, old,
           next_kind);
    memcpy(at, &v, 8);
  }
  long ni = t.index_of_chunk(next);
  bool next_first = t.below(2);
  void* np = ni >= 0 ? t.live[ni].p : nullptr;
  if (np && next_first) t.release(static_cast<size_t>(t.index_of_block(np)));
  t.release(static_cast<size_t>(t.index_of_block(b.p)));
  if (np && !next_first) t.release(static_cast<size_t>(t.index_of_block(np)));
}
void overflow_1(trial_run& t) { return overflow(t, 1); }
void overflow_8(trial_run& t) { return overflow(t, 8); }

// A write into a freed block that sits in a bin, or in the thread cache of
// the drop-in replacement: its first words are the bin's links (the cache's
// are its link and its mark). Then the heap is made to use them: requests
// of the chunk's size (which take it out of its bin or the cache) and frees
// of its neighbours (which unlink it to merge), in random order.
void use_after_free(trial_run& t) {
  for (int tries = 0; tries < 500; ++tries) {
    long k = t.random_ordinary();
    if (k < 0) break;
    void* p = t.live[k].p;
    std::vector<walked_chunk> walk;
    const walked_chunk *b, *a;
    neighbours(t, static_cast<size_t>(k), &b, &a, walk);
    long bi = b ? t.index_of_chunk(b->at) : -1;
    long ai = a ? t.index_of_chunk(a->at) : -1;
    void* bp = bi >= 0 ? t.live[bi].p : nullptr;
    void* ap = ai >= 0 ? t.live[ai].p : nullptr;
    size_t cs = size_of(chunk_of(p));
    size_t request = t.live[k].n;
    t.take(static_cast<size_t>(k));
    heap_free(p);
    bool cached = waits_in_cache(p);
    place pl = place_of(gm(), chunk_of(p));
    if (!cached && pl != place::small_bin && pl != place::tree_bin) continue;  // merged: try another
    // A small chunk's links are its first two words; a tree chunk's go on
    // with its children, its parent and its bin index. A cached block's
    // are its link and its mark.
    size_t words = cached || pl == place::small_bin ? 2 : 6;
    size_t w = t.below(words);
    static const char* const word_names[] = {"next_free", "prev_free", "child[0]", "child[1]", "parent", "tree_index"};
    static const char* const cache_word_names[] = {"link", "mark"};
    const char* word_name = cached ? cache_word_names[w] : word_names[w];
    const char* where = cached ? "cached" : place_name(pl);
    uint64_t* at = static_cast<uint64_t*>(p) + w;
    value_kind vk;
    uint64_t v;
    do {  // a write of what is there already is no fault
      vk = static_cast<value_kind>(t.below(static_cast<size_t>(value_kind::count)));
      v = fault_value(t, vk);
    } while (v == *at);
    report("variant: %s of a %s chunk := %s", word_name, where, value_names[int(vk)]);
    report("fault: use after free: %s of a %s chunk of %zu := %s 0x%" PRIx64 " (was 0x%" PRIx64 ")", word_name,
           where, cs, value_names[int(vk)], v, *at);
    *at = v;
    // Provoke: up to three requests of its size, and the neighbours freed.
    std::vector<int> steps = {0, 0, 0};
    if (bp) steps.push_back(1);
    if (ap) steps.push_back(2);
    for (size_t i = steps.size(); i > 1; --i) std::swap(steps[i - 1], steps[t.below(i)]);
    for (int s : steps) {
      if (s == 0) {
        t.add(heap_alloc(request), request);
      } else {
        void* q = s == 1 ? bp : ap;
        long qi = t.index_of_block(q);
        if (qi >= 0) t.release(static_cast<size_t>(qi));
      }
    }
    return;
  }
  _exit(exit_setup);
}

// Memory outside the global heap for bad frees: a static buffer and one on
// the stack.
alignas(4096) unsigned char static_area[3 * 4096];

// free() of a pointer the allocator never handed out: into the middle of a
// live block, or into a buffer of the program's own. The program then goes
// on using that memory.
void bad_pointer(trial_run& t) {
  alignas(4096) unsigned char stack_area[3 * 4096];
  unsigned variant = static_cast<unsigned>(t.below(5));
  auto fill = [&](unsigned char* a, size_t n, bool zero) {
    for (size_t i = 0; i < n; ++i) a[i] = zero ? 0 : static_cast<unsigned char>(t.rng());
  };
  if (variant <= 2) {
    // Into a live block: zeroed (as from calloc) or with its own contents.
    size_t n = variant == 1 ? 8192 + t.below(64 * KiB) : 64 + t.below(16 * KiB);
    void* p = variant == 0 || variant == 1 ? heap_zeroed(1, n) : heap_alloc(n);
    if (p == nullptr) _exit(exit_setup);
    unsigned char* base = static_cast<unsigned char*>(p);
    size_t off;
    if (variant == 1) {
      // 16 bytes past a page boundary inside the block.
      uintptr_t page = (reinterpret_cast<uintptr_t>(base) + 4095) & ~uintptr_t(4095);
      off = page + 16 - reinterpret_cast<uintptr_t>(base);
    } else {
      off = 16 * (1 + t.below((n - 16) / 16));
    }
    if (variant == 2) fill(base, n, false);
    live_block b{p, n, 0};
    std::vector<unsigned char> copy(base, base + n);
    report("variant: %s", variant == 0 ? "into a zeroed block" : variant == 1 ? "16 past a page in a zeroed block" : "into a filled block");
    report("fault: free of a pointer %zu bytes into a %s block of %zu", off, variant == 2 ? "filled" : "zeroed", n);
    heap_free(base + off);
    // The program goes on using its block.
    if (memcmp(base, copy.data(), n) != 0) damage("contents:", "the live block changed under a bad free");
    t.mapped += mapped_length(p);
    fill_pattern(p, n, b.tag = t.next_tag++);
    t.live.push_back(b);
    return;
  }
  // A buffer of the program's own, 16 bytes past a page boundary.
  unsigned char* area = variant == 3 ? stack_area : static_area;
  bool zero = t.below(2);
  fill(area, sizeof stack_area, zero);
  std::vector<unsigned char> copy(area, area + sizeof stack_area);
  report("variant: %s %s buffer", zero ? "zeroed" : "filled", variant == 3 ? "stack" : "static");
  report("fault: free of a %s %s buffer", zero ? "zeroed" : "filled", variant == 3 ? "stack" : "static");
  heap_free(area + 4096 + 16);
  for (int i = 0; i < 200; ++i) t.random_op(400);
  if (memcmp(area, copy.data(), sizeof stack_area) != 0) damage("contents:", "the program's own buffer changed");
}

struct fault_class {
  const char* name;
  const char* title;
  fault_fn inject;
};

const fault_class classes[] = {
    {"double_free", "double free", double_free},
    {"overflow_1", "1-byte overflow into the next header", overflow_1},
    {"overflow_8", "8-byte overflow into the next header", overflow_8},
    {"use_after_free", "use-after-free write into bin links", use_after_free},
    {"bad_pointer", "free of an interior or foreign pointer", bad_pointer},
};
constexpr size_t class_count = sizeof classes / sizeof classes[0];

uint64_t trial_seed(uint64_t seed, size_t cls, size_t trial) {
  return seed * 0x9E3779B97F4A7C15ull + cls * 1000003ull + trial * 7919ull + 1;
}

// The child's whole run. Returns normally only when nothing was found.
void run_trial(size_t cls, uint64_t seed) {
  trial_run t(seed);
  size_t build = 300 + t.below(1200);
  size_t max_live = 50 + t.below(400);
  for (size_t i = 0; i < build; ++i) t.random_op(max_live, true);
  {
    std::string problems = heap_problems(gm(), t.mapped);
    if (!problems.empty()) damage("before the fault:", problems);
  }
  classes[cls].inject(t);
  t.checking = true;
  t.check();
  for (size_t i = 0; i < run_ops; ++i) t.random_op(max_live);
  report("ran: %zu steps, %zu live blocks, footprint %zu", t.step, t.live.size(), gm()->footprint);
  while (!t.live.empty()) {
    t.release(t.live.size() - 1);
    t.check();
  }
  heap_trim();
  t.check();
  if (t.unsound) _exit(exit_damage);
}

// ---------------------------------------------------------------------------
// The parent: trials in parallel, outcomes tallied.

enum outcome { aborted, crashed, hung, damaged, silent, setup_failed, outcome_count };
const char* const outcome_names[] = {"aborted", "crashed", "hung", "damage", "silent", "no setup"};

struct tally {
  size_t n[outcome_count] = {};
  size_t total() const { return n[aborted] + n[crashed] + n[hung] + n[damaged] + n[silent]; }
};

struct running {
  pid_t pid;
  int fd;
  size_t trial;
};

outcome classify(int status) {
  if (WIFSIGNALED(status)) {
    int s = WTERMSIG(status);
    if (s == SIGABRT) return aborted;
    if (s == SIGALRM || s == SIGKILL) return hung;
    return crashed;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return silent;
    if (WEXITSTATUS(status) == exit_damage) return damaged;
    if (WEXITSTATUS(status) == exit_setup) return setup_failed;
  }
  return crashed;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

// The line of a child's report that starts with key (without the key).
std::string line_of(const std::string& all, const char* key) {
  size_t at = all.find(key);
  if (at == std::string::npos) return "";
  at += strlen(key);
  size_t end = all.find('\n', at);
  return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

tally run_class(size_t cls, size_t trials, unsigned jobs, uint64_t seed, bool by_variant, bool list) {
  tally all;
  std::map<std::string, tally> variants;
  std::vector<running> active;
  size_t started = 0;
  auto reap_one = [&]() {
    int status = 0;
    pid_t pid = wait(&status);
    if (pid <= 0) return;
    for (size_t i = 0; i < active.size(); ++i) {
      if (active[i].pid != pid) continue;
      std::string text = read_all(active[i].fd);
      close(active[i].fd);
      outcome o = classify(status);
      all.n[o]++;
      std::string v = line_of(text, "variant: ");
      if (v.empty()) v = "(fault not reached)";
      variants[v].n[o]++;
      if (list)
        printf("%s %zu: %s | %s | %s\n", classes[cls].name, active[i].trial, outcome_names[o],
               line_of(text, "fault: ").c_str(), line_of(text, "damage: ").c_str());
      active[i] = active.back();
      active.pop_back();
      return;
    }
  };
  while (started < trials || !active.empty()) {
    while (started < trials && active.size() < jobs) {
      int fd[2];
      if (pipe(fd) != 0) {
        perror("pipe");
        exit(1);
      }
      fflush(stdout);
      pid_t pid = fork();
      if (pid == 0) {
        close(fd[0]);
        report_fd = fd[1];
        alarm(time_limit_seconds);
        run_trial(cls, trial_seed(seed, cls, started));
        _exit(0);
      }
      close(fd[1]);
      active.push_back({pid, fd[0], started});
      ++started;
    }
    reap_one();
  }
  auto row = [](const char* name, const tally& t) {
    size_t n = t.total();
    auto pct = [&](size_t v) { return n ? 100.0 * double(v) / double(n) : 0.0; };
    printf("| %s | %zu | %zu (%.0f %%) | %zu | %zu | %zu | %zu |\n", name, n, t.n[aborted], pct(t.n[aborted]),
           t.n[crashed], t.n[hung], t.n[damaged], t.n[silent]);
  };
  row(classes[cls].title, all);
  if (by_variant)
    for (auto& [name, t] : variants) row(("  " + name).c_str(), t);
  fflush(stdout);
  return all;
}

// A floor: of the trials of one class, at least percent end in one outcome.
struct floor_rule {
  size_t cls;
  outcome o;
  double percent;
};

// CLASS:OUTCOME:PERCENT; false when any part names nothing known.
bool parse_floor(const char* text, floor_rule* out) {
  std::string a = text;
  size_t c1 = a.find(':'), c2 = c1 == std::string::npos ? c1 : a.find(':', c1 + 1);
  if (c2 == std::string::npos) return false;
  std::string name = a.substr(0, c1), what = a.substr(c1 + 1, c2 - c1 - 1), number = a.substr(c2 + 1);
  size_t cls = 0;
  while (cls < class_count && name != classes[cls].name) ++cls;
  int o = 0;
  while (o < setup_failed && what != outcome_names[o]) ++o;
  char* end = nullptr;
  double percent = strtod(number.c_str(), &end);
  if (cls == class_count || o == setup_failed || number.empty() || *end != '\0' || percent < 0 || percent > 100)
    return false;
  *out = {cls, static_cast<outcome>(o), percent};
  return true;
}

void usage() {
  fputs(
      "usage: fault_table [--trials N] [--jobs J] [--seed S] [--class NAME] [--variants] [--list] [--ops N]\n"
      "                   [--time-limit SECONDS] [--require CLASS:OUTCOME:PERCENT]...\n"
      "       fault_table --replay CLASS TRIAL [--seed S] [--ops N]\n",
      stderr);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  size_t trials = 400;
  unsigned jobs = static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN));
  uint64_t seed = 1;
  const char* only = nullptr;
  bool by_variant = false, list = false;
  const char* replay_class = nullptr;
  size_t replay_trial = 0;
  std::vector<floor_rule> floors;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--trials")
      trials = strtoull(value(), nullptr, 10);
    else if (a == "--jobs")
      jobs = static_cast<unsigned>(strtoul(value(), nullptr, 10));
    else if (a == "--seed")
      seed = strtoull(value(), nullptr, 10);
    else if (a == "--class")
      only = value();
    else if (a == "--variants")
      by_variant = true;
    else if (a == "--list")
      list = true;
    else if (a == "--ops")
      run_ops = strtoull(value(), nullptr, 10);
    else if (a == "--time-limit")
      time_limit_seconds = static_cast<unsigned>(strtoul(value(), nullptr, 10));
    else if (a == "--require") {
      floor_rule f;
      if (!parse_floor(value(), &f)) usage();
      floors.push_back(f);
    }
    else if (a == "--replay") {
      replay_class = value();
      replay_trial = strtoull(value(), nullptr, 10);
    } else
      usage();
  }
  if (jobs == 0) jobs = 1;
  if (replay_class != nullptr) {
    for (size_t c = 0; c < class_count; ++c)
      if (strcmp(classes[c].name, replay_class) == 0) {
        verbose = true;
        run_trial(c, trial_seed(seed, c, replay_trial));
        fprintf(stderr, "silent: the run found nothing\n");
        return 0;
      }
    usage();
  }
  printf("| fault | trials | aborted | crashed | hung | damage | silent |\n");
  printf("|---|---:|---:|---:|---:|---:|---:|\n");
  tally tallies[class_count];
  bool ran[class_count] = {};
  for (size_t c = 0; c < class_count; ++c)
    if (only == nullptr || strcmp(only, classes[c].name) == 0) {
      tallies[c] = run_class(c, trials, jobs, seed, by_variant, list);
      ran[c] = true;
    }
  int status = 0;
  for (const floor_rule& f : floors) {
    const tally& t = tallies[f.cls];
    double percent = t.total() ? 100.0 * double(t.n[f.o]) / double(t.total()) : 0.0;
    bool met = ran[f.cls] && t.total() != 0 && percent >= f.percent;
    printf("floor %s %s >= %g %%: %.1f %% (%zu of %zu)%s\n", classes[f.cls].name, outcome_names[f.o], f.percent,
           percent, t.n[f.o], t.total(), met ? "" : "  NOT MET");
    if (!met) status = 1;
  }
  return status;
}
