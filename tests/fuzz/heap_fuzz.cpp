// Coverage-guided fuzz target: the input is read as a sequence of operations
// over the global heap and up to four separate heaps (on mapped memory and
// on caller buffers at odd offsets), with tuning, footprint limits, trimming
// and failing system calls mixed in.
//
// A model keeps every live block (address, size asked for, alignment asked
// for, contents). After every operation:
//   - every block still holds its bytes, is aligned as asked and has at
//     least the usable size asked for;
//   - no two live blocks overlap;
//   - every heap passes the heap-invariant checker, whose footprint check
//     is fed the mapped chunks the model knows of;
//   - the container extension's byte counter equals the chunk bytes of the
//     extension blocks the model holds.
//
// The engine is built with AddressSanitizer. It manages raw system memory
// itself, so ASan cannot know where a block ends: the harness poisons the
// slack of every live block (from the size asked for up to the usable
// size), and unpoisons a block only while an operation is handed it. A
// write by the engine into another block's slack, and a caller buffer
// overrun by a heap built on it, are then reported by ASan.
//
// Any fault found prints the operation and aborts, which libFuzzer records
// as a crash.
#include "core/heap_model.h"
#include "core/platform_hooks.h"
#include "support/block_pattern.h"
#include "support/heap_checker.h"

#include "komalloc.h"
#include "mspace.h"
#include "orvik_cont.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace ko;

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;

// Sizes a successful allocation may have; larger requests are the ones
// that must fail.
constexpr size_t max_block = 1 * MiB;
// The model's bounds, so that checking every byte after every operation
// stays cheap.
constexpr size_t max_live_blocks = 256;
constexpr size_t max_live_bytes = 2 * MiB;
constexpr int heap_slots = 5;  // 0: the global heap; 1..4: separate heaps

// ---------------------------------------------------------------------------
// Reporting

size_t op_index = 0;
const char* op_name = "start";
// KO_FUZZ_TRACE=1 prints every operation as it runs, to follow a replay.
bool tracing = false;

[[noreturn]] void fault(const char* format, ...) {
  fprintf(stderr, "\nheap_fuzz: operation %zu (%s): ", op_index, op_name);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}

#define REQUIRE(cond, ...) \
  do {                     \
    if (!(cond)) fault(__VA_ARGS__); \
  } while (0)

// ---------------------------------------------------------------------------
// The model

enum class family : uint8_t { global, separate, extension };

struct block {
  char* p;
  size_t n;      // bytes the caller asked for and relies on
  size_t align;  // the alignment the block must have
  uint32_t tag;
  int heap;      // slot: 0 for the global heap (both its families)
  family fam;
  int chain;     // the chain holding it (extension blocks), or -1
};

struct heap_slot {
  mspace msp = nullptr;
  unsigned char* buffer = nullptr;  // the caller's memory of a heap built on it
  size_t capacity = 0;              // of that memory
  bool limited = false;             // a footprint limit was set
};

std::vector<block> live;
size_t live_bytes = 0;
heap_slot heaps[heap_slots];
uint32_t next_tag = 1;
// A mapping of a mapped chunk that was released while munmap was made to
// fail: it may still be held, counted in its heap's footprint though no
// block owns it any more.
struct mapping {
  char* start;
  size_t length;
  int heap;
};
std::vector<mapping> release_candidates;  // released by the current operation
std::vector<mapping> leaked_mappings;     // found still mapped afterwards

heap_state* state_of(int slot) { return slot == 0 ? &_gm_ : heap_of(heaps[slot].msp); }

size_t usable(const block& b) { return komalloc_usable_size(b.p); }

// The first bytes of a chain block are its link word, which is the
// library's to write: the pattern starts after it.
size_t content_start(const block& b) { return b.chain >= 0 ? sizeof(void*) : 0; }

// Block contents come from the tests' block pattern, which does not depend
// on a block's length: a resized block keeps a prefix of the same bytes.
void fill(block& b, size_t from) { ko::test::fill_pattern_from(b.p, std::max(from, content_start(b)), b.n, b.tag); }

size_t damaged_at(const block& b) { return ko::test::pattern_mismatch_from(b.p, content_start(b), b.n, b.tag); }

void poison_slack(const block& b) {
  size_t u = usable(b);
  size_t keep = std::max(b.n, content_start(b));
  if (u > keep) ASAN_POISON_MEMORY_REGION(b.p + keep, u - keep);
}
void unpoison(const block& b) { ASAN_UNPOISON_MEMORY_REGION(b.p, usable(b)); }

// Faults that make a failure legitimate: a system call set to fail, the
// break about to be moved by another party, or a footprint limit on the heap.
bool faults_armed() {
  for (auto kind : {os_call::sbrk, os_call::mmap, os_call::munmap, os_call::mremap})
    if (test_hooks[kind].fail_all || test_hooks[kind].fail_countdown != 0) return true;
  // A foreign move of the break may leave new memory too short to serve.
  return test_hooks.break_shift != 0;
}
bool may_fail(int slot) { return faults_armed() || heaps[slot].limited; }

bool munmap_armed() { return test_hooks[os_call::munmap].fail_all || test_hooks[os_call::munmap].fail_countdown != 0; }
// Set while an operation runs with munmap made to fail.
bool munmap_may_fail = false;

size_t mapped_bytes_of(int slot) {
  size_t m = 0;
  for (const mapping& l : leaked_mappings)
    if (l.heap == slot) m += l.length;
  for (const block& b : live)
    if (b.heap == slot) m += test::mapped_length(b.p);
  return m;
}

uint64_t extension_bytes() {
  uint64_t sum = 0;
  for (const block& b : live)
    if (b.fam == family::extension) sum += orvik_cont_chunksize(b.p);
  return sum;
}

// Caller-owned memory chains of extension blocks; the model keeps each
// chain's blocks in chain order.
constexpr int chain_slots = 3;
struct chain_slot {
  memory_chain rec;
  std::vector<char*> blocks;
  void reset() {
    rec.element_count = 0;
    rec.head_link = nullptr;
    rec.tail = &rec.head_link;
    blocks.clear();
  }
};
chain_slot chains[chain_slots];

// Each chain still links exactly its blocks, in order, and ends at a null
// link that its tail names.
void verify_chains() {
  for (int c = 0; c < chain_slots; ++c) {
    chain_slot& ch = chains[c];
    REQUIRE(ch.rec.element_count == ch.blocks.size(), "chain %d counts %zu blocks, holds %zu", c, ch.rec.element_count,
            ch.blocks.size());
    void** link = &ch.rec.head_link;
    for (size_t k = 0; k < ch.blocks.size(); ++k) {
      REQUIRE(*link == ch.blocks[k], "chain %d: link %zu leads to %p, want %p", c, k, *link,
              static_cast<void*>(ch.blocks[k]));
      link = reinterpret_cast<void**>(ch.blocks[k]);
    }
    REQUIRE(*link == nullptr, "chain %d does not end in a null link", c);
    REQUIRE(ch.rec.tail == link, "chain %d: the tail does not name the last link", c);
  }
}

bool still_mapped(const mapping& m) {
  unsigned char pages[64];
  size_t page = mparams.page_size;
  for (size_t off = 0; off < m.length; off += sizeof pages * page) {
    size_t len = std::min(m.length - off, sizeof pages * page);
    if (mincore(m.start + off, len, pages) != 0) return false;
  }
  return true;
}

// Before an operation hands a block to the engine: when munmap may fail,
// the block's mapping (if it has one) may outlive it.
void note_release(const block& b) {
  size_t len = test::mapped_length(b.p);
  if (len == 0 || !munmap_may_fail) return;
  chunk* c = chunk_of(b.p);
  release_candidates.push_back({reinterpret_cast<char*>(c) - c->prior_size, len, b.heap});
}

// After the operation: the released mappings that are still there were
// kept by a failed munmap and stay in their heap's footprint for good.
void account_leaks() {
  for (const mapping& m : release_candidates) {
    // A mapping resized in place stays the block's own.
    bool owned = false;
    for (const block& b : live) {
      size_t len = test::mapped_length(b.p);
      if (len == 0) continue;
      char* start = b.p - 16 - chunk_of(b.p)->prior_size;
      owned |= start < m.start + m.length && m.start < start + len;
    }
    if (!owned && still_mapped(m)) leaked_mappings.push_back(m);
  }
  release_candidates.clear();
}

// Everything the model promises, checked after every operation.
void verify() {
  account_leaks();
  for (const block& b : live) {
    size_t at = damaged_at(b);
    REQUIRE(at == b.n, "block %p of %zu bytes (tag %u) damaged at byte %zu", static_cast<void*>(b.p), b.n, b.tag, at);
    REQUIRE(reinterpret_cast<uintptr_t>(b.p) % b.align == 0, "block %p is not %zu-aligned", static_cast<void*>(b.p),
            b.align);
    REQUIRE(usable(b) >= std::max(b.n, content_start(b)), "block %p of %zu bytes has usable size %zu",
            static_cast<void*>(b.p), b.n, usable(b));
  }
  std::vector<std::pair<char*, char*>> spans;
  spans.reserve(live.size());
  for (const block& b : live) spans.emplace_back(b.p, b.p + usable(b));
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    REQUIRE(spans[i].first >= spans[i - 1].second, "blocks %p and %p overlap", static_cast<void*>(spans[i - 1].first),
            static_cast<void*>(spans[i].first));
  for (int s = 0; s < heap_slots; ++s) {
    if (s != 0 && heaps[s].msp == nullptr) continue;
    std::string problems = test::heap_problems(state_of(s), mapped_bytes_of(s));
    REQUIRE(problems.empty(), "heap %d is unsound:\n%s", s, problems.c_str());
    heap_state* h = state_of(s);
    REQUIRE(h->footprint <= h->max_footprint, "heap %d: footprint %zu above its maximum %zu", s, h->footprint,
            h->max_footprint);
  }
  REQUIRE(orvik_cont_in_use_memory() == extension_bytes(), "the extension counts %zu bytes, its blocks hold %zu",
          orvik_cont_in_use_memory(), static_cast<size_t>(extension_bytes()));
  verify_chains();
  for (const block& b : live) poison_slack(b);
}

// ---------------------------------------------------------------------------
// Input

struct input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  template <class T, size_t N>
  T pick(const T (&table)[N]) {
    return table[byte() % N];
  }
};

// Byte counts the allocator never serves: each request with one of these
// must fail.
constexpr size_t huge_sizes[] = {max_request, max_request + 1, max_request - 1, ~size_t(0), ~size_t(0) / 2,
                                 size_t(1) << 50, max_request - 4096};

size_t request(input& in) {
  uint8_t b = in.byte();
  switch (b >> 5) {
    case 0: return b & 31;
    case 1: case 6: return in.byte();
    case 2: return in.u16() % 1024;
    case 3: return in.u16();
    case 4: return 64 * KiB + size_t(in.u16()) * 14;  // up to about 1 MiB
    case 5: {
      // Near the edges of bins, pages and the map threshold.
      static constexpr size_t edges[] = {232, 233, 240, 248, 256, 4096, 4096 * 2, 65536, 256 * KiB, 128 * KiB};
      size_t e = in.pick(edges);
      size_t d = in.byte() % 64;
      return (b & 1) ? e + d : (e > d ? e - d : 0);
    }
    default: return in.pick(huge_sizes);
  }
}
// Too large for any heap: larger than the address space can hold.
bool is_huge(size_t n) { return n >= size_t(1) << 50; }

int heap_choice(input& in) {
  int s = in.byte() % heap_slots;
  return heaps[s].msp == nullptr ? 0 : s;
}

// A live block of the given families, or -1.
int pick_block(input& in, bool ext) {
  if (live.empty()) return -1;
  size_t start = in.byte() % live.size();
  for (size_t k = 0; k < live.size(); ++k) {
    size_t i = (start + k) % live.size();
    if ((live[i].fam == family::extension) == ext && live[i].chain < 0) return static_cast<int>(i);
  }
  return -1;
}

bool room_for(size_t n) {
  return n <= max_block && live.size() < max_live_blocks && live_bytes + n <= max_live_bytes;
}

void keep(char* p, size_t n, size_t align, int slot, family fam, int chain = -1) {
  block b{p, n, std::max<size_t>(align, alignment), next_tag++, slot, fam, chain};
  fill(b, 0);
  live.push_back(b);
  live_bytes += n;
}

void forget(size_t i) {
  live_bytes -= live[i].n;
  live[i] = live.back();
  live.pop_back();
}

// ---------------------------------------------------------------------------
// The families' doors

// A heap without a lock is one thread's alone: its lock-free entry serves
// it as well.
void* heap_malloc(int s, size_t n, bool lockless = false) {
  if (s == 0) return komalloc(n);
  if (lockless && !(state_of(s)->flags & use_lock)) return mspace_malloc_lockless(heaps[s].msp, n);
  return mspace_malloc(heaps[s].msp, n);
}

// Frees block i through its own family, accounting for a mapped chunk whose
// unmapping was made to fail (it stays counted in the footprint).
void release(size_t i) {
  block b = live[i];
  unpoison(b);
  int s = b.heap;
  note_release(b);
  if (b.fam == family::extension)
    orvik_cont_free(b.p);
  else if (s == 0)
    kofree(b.p);
  else
    mspace_free(heaps[s].msp, b.p);
  forget(i);
}

// ---------------------------------------------------------------------------
// Operations

void op_malloc(input& in) {
  int s = heap_choice(in);
  size_t n = request(in);
  if (!is_huge(n) && !room_for(n)) return;
  bool fail_ok = may_fail(s);
  errno = 0;
  void* p = heap_malloc(s, n, n & 1);
  if (is_huge(n)) {
    REQUIRE(p == nullptr, "a request of %zu bytes was served", n);
    // A request no chunk size can express is refused as too large, not as
    // a lack of memory.
    if (n >= max_request) REQUIRE(errno == 0, "a request of %zu bytes set errno %d", n, errno);
    return;
  }
  if (p == nullptr) {
    REQUIRE(fail_ok, "heap %d refused %zu bytes", s, n);
    return;
  }
  keep(static_cast<char*>(p), n, alignment, s, s == 0 ? family::global : family::separate);
}

void op_free(input& in) {
  if (live.empty()) return;
  size_t i = in.byte() % live.size();
  if (live[i].chain >= 0) return;
  release(i);
}

void op_calloc(input& in) {
  int s = heap_choice(in);
  size_t count = in.byte() % 4 == 0 ? in.pick(huge_sizes) : in.byte();
  size_t size = request(in);
  size_t total;
  bool overflow = __builtin_mul_overflow(count, size, &total);
  if (!overflow && !is_huge(total) && !room_for(total)) return;
  bool fail_ok = may_fail(s);
  errno = 0;
  void* p = s == 0 ? kocalloc(count, size) : mspace_calloc(heaps[s].msp, count, size);
  if (overflow || is_huge(total)) {
    REQUIRE(p == nullptr, "calloc(%zu, %zu) was served", count, size);
    if (overflow) REQUIRE(errno == 0, "calloc(%zu, %zu) overflowing set errno %d", count, size, errno);
    return;
  }
  if (p == nullptr) {
    REQUIRE(fail_ok, "heap %d refused calloc(%zu, %zu)", s, count, size);
    return;
  }
  for (size_t k = 0; k < total; ++k)
    REQUIRE(static_cast<char*>(p)[k] == 0, "calloc(%zu, %zu) byte %zu is not zero", count, size, k);
  keep(static_cast<char*>(p), total, alignment, s, s == 0 ? family::global : family::separate);
}

void op_realloc(input& in, bool in_place) {
  int i = pick_block(in, false);
  if (i < 0) return;
  block b = live[static_cast<size_t>(i)];
  size_t n = request(in);
  if (!is_huge(n) && (n > max_block || (n > b.n && !room_for(n - b.n)))) return;
  int s = b.heap;
  mspace msp = heaps[s].msp;
  bool fail_ok = may_fail(s);
  unpoison(b);
  if (!in_place) note_release(b);
  errno = 0;
  void* p = in_place ? (s == 0 ? korealloc_in_place(b.p, n) : mspace_realloc_in_place(msp, b.p, n))
                     : (s == 0 ? korealloc(b.p, n) : mspace_realloc(msp, b.p, n));
  if (p == nullptr) {
    if (n >= max_request) {
      REQUIRE(errno == ENOMEM, "resize to %zu bytes failed with errno %d", n, errno);
    } else if (!is_huge(n)) {
      REQUIRE(in_place || fail_ok, "heap %d refused to resize %zu to %zu bytes", s, b.n, n);
    }
    return;  // the block is unchanged; verify() checks its bytes
  }
  REQUIRE(!is_huge(n), "a resize to %zu bytes was served", n);
  REQUIRE(!in_place || p == b.p, "an in-place resize moved %p to %p", static_cast<void*>(b.p), p);
  block& m = live[static_cast<size_t>(i)];
  live_bytes += n;
  live_bytes -= m.n;
  m.p = static_cast<char*>(p);
  size_t kept = std::min(m.n, n);
  m.n = n;
  m.align = alignment;  // a moved block is only as aligned as any block
  if (damaged_at(m) < kept) fault("resize of %zu to %zu bytes lost contents", b.n, n);
  fill(m, kept);
}

size_t effective_alignment(size_t a) {
  if (a <= alignment) return alignment;
  size_t e = 32;
  while (e < a && e != 0) e <<= 1;
  return e;
}

constexpr size_t alignments[] = {0, 1, 8, 16, 24, 32, 48, 64, 100, 128, 256, 4096, 8192, 65536, size_t(1) << 20,
                                 (size_t(1) << 63) + 1, ~size_t(0), size_t(1) << 63};

void op_memalign(input& in) {
  int s = heap_choice(in);
  size_t a = in.pick(alignments);
  size_t n = request(in);
  size_t e = effective_alignment(a);
  // No power of two to raise the alignment to, or a byte count the aligned
  // chunk cannot hold: refused before anything is allocated.
  bool refused = a > alignment && (e == 0 || n >= max_request - e);
  bool impossible = refused || is_huge(n) || e > 2 * MiB;
  if (!impossible && !room_for(n)) return;
  bool fail_ok = may_fail(s);
  errno = 0;
  void* p = s == 0 ? komemalign(a, n) : mspace_memalign(heaps[s].msp, a, n);
  if (impossible) {
    REQUIRE(p == nullptr, "memalign(%zu, %zu) was served", a, n);
    if (refused) REQUIRE(errno == ENOMEM, "memalign(%zu, %zu) failed with errno %d", a, n, errno);
    if (a <= alignment && n >= max_request) REQUIRE(errno == 0, "memalign(%zu, %zu) set errno %d", a, n, errno);
    return;
  }
  if (p == nullptr) {
    REQUIRE(fail_ok, "heap %d refused memalign(%zu, %zu)", s, a, n);
    return;
  }
  keep(static_cast<char*>(p), n, e, s, s == 0 ? family::global : family::separate);
}

// posix_memalign, valloc and pvalloc: the global heap's own forms.
void op_global_aligned(input& in) {
  static constexpr size_t posix_alignments[] = {0, 4, 8, 12, 16, 24, 32, 64, 96, 4096, 65536, size_t(1) << 62};
  size_t page = mparams.page_size;
  size_t n = request(in);
  bool fail_ok = may_fail(0);
  switch (in.byte() % 3) {
    case 0: {
      size_t a = in.pick(posix_alignments);
      bool valid = a == 16 || (a / 8 != 0 && a % 8 == 0 && is_power_of_two(a / 8));
      if (valid && a <= 65536 && !is_huge(n) && !room_for(n)) return;
      void* sentinel_value = &op_index;
      void* p = sentinel_value;
      int r = koposix_memalign(&p, a, n);
      if (!valid) {
        REQUIRE(r == EINVAL && p == sentinel_value, "posix_memalign(%zu) gave %d", a, r);
        return;
      }
      if (a > 65536 || is_huge(n)) {
        REQUIRE(r == ENOMEM && p == sentinel_value, "posix_memalign(%zu, %zu) gave %d", a, n, r);
        return;
      }
      if (r != 0) {
        REQUIRE(r == ENOMEM && fail_ok && p == sentinel_value, "posix_memalign(%zu, %zu) gave %d", a, n, r);
        return;
      }
      keep(static_cast<char*>(p), n, a < 32 && a != 16 ? 32 : a, 0, family::global);
      return;
    }
    case 1: {
      if (!is_huge(n) && !room_for(n)) return;
      errno = 0;
      void* p = kovalloc(n);
      if (is_huge(n)) {
        REQUIRE(p == nullptr && (n < max_request - page || errno == ENOMEM), "valloc(%zu) gave %p, errno %d", n, p,
                errno);
        return;
      }
      REQUIRE(p != nullptr || fail_ok, "valloc(%zu) failed", n);
      if (p != nullptr) keep(static_cast<char*>(p), n, page, 0, family::global);
      return;
    }
    default: {
      size_t whole = (n + page - 1) / page * page;
      if (!is_huge(n) && !room_for(whole)) return;
      errno = 0;
      void* p = kopvalloc(n);
      if (is_huge(n)) {
        REQUIRE(p == nullptr && (n < max_request - page || errno == ENOMEM), "pvalloc(%zu) gave %p, errno %d", n, p,
                errno);
        return;
      }
      REQUIRE(p != nullptr || fail_ok, "pvalloc(%zu) failed", n);
      if (p == nullptr) return;
      REQUIRE(komalloc_usable_size(p) >= whole, "pvalloc(%zu) has usable size %zu", n, komalloc_usable_size(p));
      keep(static_cast<char*>(p), n, page, 0, family::global);
      return;
    }
  }
}

// Grouped allocation: n blocks out of one chunk, with the pointer array
// the caller's or the library's own.
void op_group(input& in, bool zeroed) {
  int s = heap_choice(in);
  mspace msp = heaps[s].msp;
  size_t count = in.byte() % 17;
  bool own_array = in.byte() & 1;
  std::vector<size_t> sizes(std::max<size_t>(count, 1));
  size_t total = 0;
  bool huge = false;
  if (zeroed) {
    sizes[0] = in.byte() % 8 == 0 ? in.pick(huge_sizes) : request(in) % 2048;
    huge = is_huge(sizes[0]);
    total = sizes[0] * count;
  } else {
    for (size_t k = 0; k < count; ++k) {
      sizes[k] = in.byte() % 16 == 0 ? in.pick(huge_sizes) : request(in) % 4096;
      huge |= is_huge(sizes[k]);
      if (!huge) total += sizes[k];
    }
  }
  if (!huge && !room_for(total + count * 8)) return;
  if (live.size() + count + 1 > max_live_blocks) return;
  std::vector<void*> caller(count + 1, &op_index);
  void** given = own_array ? nullptr : caller.data();
  bool fail_ok = may_fail(s);
  errno = 0;
  void** r;
  if (zeroed)
    r = s == 0 ? koindependent_calloc(count, sizes[0], given) : mspace_independent_calloc(msp, count, sizes[0], given);
  else
    r = s == 0 ? koindependent_comalloc(count, sizes.data(), given)
               : mspace_independent_comalloc(msp, count, sizes.data(), given);
  family fam = s == 0 ? family::global : family::separate;
  if (count == 0) {
    if (given != nullptr) {
      REQUIRE(r == given, "a group of 0 blocks did not return the caller's array");
    } else if (r != nullptr) {
      keep(reinterpret_cast<char*>(r), 0, alignment, s, fam);  // a minimum block
    } else {
      REQUIRE(fail_ok, "a group of 0 blocks failed");
    }
    return;
  }
  if (huge) {
    REQUIRE(r == nullptr, "a group with a byte count of %zu was served", sizes[0]);
    REQUIRE(caller[0] == &op_index, "a failed group wrote the caller's array");
    return;
  }
  if (r == nullptr) {
    REQUIRE(fail_ok, "heap %d refused a group of %zu blocks", s, count);
    REQUIRE(caller[0] == &op_index, "a failed group wrote the caller's array");
    return;
  }
  REQUIRE(given == nullptr || r == given, "the group did not return the caller's array");
  REQUIRE(caller[count] == &op_index, "the group wrote past the caller's array");
  for (size_t k = 0; k < count; ++k) {
    char* p = static_cast<char*>(r[k]);
    size_t n = zeroed ? sizes[0] : sizes[k];
    REQUIRE(p != nullptr, "group block %zu is null", k);
    if (k + 1 < count)
      REQUIRE(static_cast<char*>(r[k + 1]) == p + size_of(chunk_of(p)), "group blocks %zu and %zu are not adjacent", k,
              k + 1);
    if (zeroed)
      for (size_t j = 0; j < n; ++j) REQUIRE(p[j] == 0, "zeroed group block %zu byte %zu is not zero", k, j);
    REQUIRE(!is_mapped(chunk_of(p)), "group block %zu is a mapped chunk", k);
  }
  // Copy the pointers out before the array's own bytes are overwritten.
  std::vector<void*> blocks(r, r + count);
  for (size_t k = 0; k < count; ++k)
    keep(static_cast<char*>(blocks[k]), zeroed ? sizes[0] : sizes[k], alignment, s, fam);
  if (given == nullptr) keep(reinterpret_cast<char*>(r), count * sizeof(void*), alignment, s, fam);
}

// Frees a subset of one heap's blocks in one call; in address order (so
// that neighbours join) or as picked, with nulls between.
void op_bulk_free(input& in) {
  int s = heap_choice(in);
  unsigned take = in.byte();
  bool sorted = take & 1;
  bool nulls = take & 2;
  std::vector<size_t> chosen;
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i].heap == s && live[i].fam != family::extension && (in.byte() & 1)) chosen.push_back(i);
  std::vector<void*> array;
  std::vector<char*> ptrs;
  for (size_t i : chosen) ptrs.push_back(live[i].p);
  if (sorted) std::sort(ptrs.begin(), ptrs.end());
  for (char* p : ptrs) {
    if (nulls && (in.byte() & 3) == 0) array.push_back(nullptr);
    array.push_back(p);
  }
  std::sort(chosen.begin(), chosen.end());
  for (size_t i : chosen) {
    unpoison(live[i]);
    note_release(live[i]);
  }
  size_t r = s == 0 ? kobulk_free(array.data(), array.size()) : mspace_bulk_free(heaps[s].msp, array.data(), array.size());
  REQUIRE(r == 0, "bulk free returned %zu", r);
  for (void* p : array) REQUIRE(p == nullptr, "bulk free left %p in the array", p);
  for (size_t k = chosen.size(); k-- > 0;) forget(chosen[k]);
}

void op_trim(input& in) {
  int s = heap_choice(in);
  static constexpr size_t pads[] = {0, 1, 4096, 65536, MiB, max_request, ~size_t(0)};
  size_t pad = in.pick(pads);
  size_t before = state_of(s)->footprint;
  int r = s == 0 ? komalloc_trim(pad) : mspace_trim(heaps[s].msp, pad);
  size_t after = state_of(s)->footprint;
  REQUIRE(r == 0 || r == 1, "trim returned %d", r);
  REQUIRE(r == (after < before ? 1 : 0), "trim returned %d but the footprint went from %zu to %zu", r, before, after);
  if (pad >= max_request) REQUIRE(r == 0, "trim with a pad of %zu gave memory back", pad);
}

// Default parameters, restored after every input.
size_t default_granularity, default_trim_threshold, default_map_threshold, default_use_break;

void op_mallopt(input& in) {
  static constexpr int granularities[] = {4096, 8192, 65536, 1 << 20, 0, 2048, 12288, -1, 4096 * 3};
  static constexpr int trim_values[] = {0, 4096, 65536, 1 << 20, 2 << 20, -1};
  static constexpr int map_values[] = {0, 4096, 65536, 128 << 10, 256 << 10, 1 << 20, -1};
  int which = in.byte() % 5;
  int r;
  switch (which) {
    case 0: {
      int v = in.pick(granularities);
      size_t old = mparams.granularity;
      r = (in.byte() & 1) ? komallopt(KO_M_GRANULARITY, v) : mspace_mallopt(KO_M_GRANULARITY, v);
      bool ok = v > 0 && static_cast<size_t>(v) >= mparams.page_size && is_power_of_two(static_cast<size_t>(v));
      REQUIRE(r == (ok ? 1 : 0), "granularity %d gave %d", v, r);
      REQUIRE(mparams.granularity == (ok ? static_cast<size_t>(v) : old), "granularity is %zu", mparams.granularity);
      return;
    }
    case 1:
      r = komallopt(KO_M_TRIM_THRESHOLD, in.pick(trim_values));
      break;
    case 2:
      r = orvik_cont_mallopt(KO_M_MMAP_THRESHOLD, in.pick(map_values));
      break;
    case 3:
      // The global heap grows the break, or maps segments only.
      r = komallopt(KO_M_USE_BREAK, in.byte() & 1);
      break;
    default:
      REQUIRE(komallopt(1 + in.byte() % 4, 5) == 0, "an unknown parameter was accepted");
      return;
  }
  REQUIRE(r == 1, "a threshold was refused");
}

void op_footprint_limit(input& in) {
  int s = heap_choice(in);
  heap_state* h = state_of(s);
  uint8_t how = in.byte();
  size_t g = mparams.granularity;
  size_t limit;
  switch (how % 4) {
    case 0: limit = 0; break;
    case 1: limit = ~size_t(0); break;
    case 2: limit = h->footprint + (in.byte() % 64) * g + in.byte(); break;
    default: limit = h->footprint > 1 ? h->footprint / 2 : 1; break;
  }
  size_t stored = s == 0 ? komalloc_set_footprint_limit(limit) : mspace_set_footprint_limit(heaps[s].msp, limit);
  size_t expect = limit == ~size_t(0) ? 0 : (limit + g - 1) / g * g;
  REQUIRE(stored == expect, "a limit of %zu stored %zu", limit, stored);
  size_t read = s == 0 ? komalloc_footprint_limit() : mspace_footprint_limit(heaps[s].msp);
  REQUIRE(read == (stored == 0 ? ~size_t(0) : stored), "the limit reads %zu after storing %zu", read, stored);
  heaps[s].limited = stored != 0;
}

int free_slot() {
  for (int s = 1; s < heap_slots; ++s)
    if (heaps[s].msp == nullptr) return s;
  return -1;
}

void op_create(input& in) {
  int s = free_slot();
  if (s < 0) return;
  static constexpr size_t capacities[] = {0, 1, 1000, 4096, 65536, 200 * KiB, MiB, ~size_t(0) - 2048, ~size_t(0)};
  size_t cap = in.pick(capacities);
  int locked = in.byte() & 1;
  bool fail_ok = faults_armed() || cap >= ~size_t(0) - 1024 - mparams.page_size;
  if (cap > 4 * MiB && cap < ~size_t(0) - 1024 - mparams.page_size) return;
  mspace m = create_mspace(cap, locked);
  if (m == nullptr) {
    REQUIRE(fail_ok, "create_mspace(%zu) failed", cap);
    return;
  }
  REQUIRE(cap < ~size_t(0) - 1024 - mparams.page_size, "create_mspace(%zu) succeeded", cap);
  heaps[s] = heap_slot{};
  heaps[s].msp = m;
  REQUIRE((heap_of(m)->flags & use_lock) == (locked ? use_lock : 0u), "the new heap's lock flag is wrong");
}

void op_create_on_buffer(input& in) {
  int s = free_slot();
  if (s < 0) return;
  static constexpr size_t capacities[] = {1024, 1025, 1039, 1040, 1041, 1055, 1056, 2000, 4096, 5000, 65536 + 13,
                                          300 * KiB + 7};
  size_t cap = in.pick(capacities);
  size_t offset = in.byte() % 16;
  int locked = in.byte() & 1;
  // A buffer of the system allocator's, exactly as long as the heap is
  // told: a write past it is a heap-buffer-overflow for ASan.
  unsigned char* buffer = static_cast<unsigned char*>(malloc(offset + cap));
  unsigned char* base = buffer + offset;
  mspace m = create_mspace_with_base(base, cap, locked);
  size_t gap = (16 - reinterpret_cast<uintptr_t>(base) % 16) % 16;
  bool fits = cap > 1024 && cap >= gap + 1024 + 16;
  if (m == nullptr) {
    REQUIRE(!fits, "a heap on %zu bytes at offset %zu was refused", cap, offset);
    free(buffer);
    return;
  }
  REQUIRE(fits, "a heap on %zu bytes at offset %zu was accepted", cap, offset);
  REQUIRE(static_cast<unsigned char*>(m) == base + gap + 16, "the heap's state is not at its first chunk");
  heaps[s] = heap_slot{};
  heaps[s].msp = m;
  heaps[s].buffer = buffer;
  heaps[s].capacity = cap;
}

void destroy_slot(int s) {
  heap_slot& hs = heaps[s];
  heap_state* h = state_of(s);
  // Blocks with mappings of their own are not part of any segment and
  // would outlive the heap: give them back first.
  for (size_t i = live.size(); i-- > 0;)
    if (live[i].heap == s && test::mapped_length(live[i].p) != 0) release(i);
  account_leaks();
  for (size_t i = live.size(); i-- > 0;)
    if (live[i].heap == s) {
      unpoison(live[i]);
      forget(i);
    }
  // Mapped segments go back; the caller's memory, and break memory that
  // the heap grew into when mapping failed, stay where they are.
  size_t expect = 0;
  for (segment_record* r = &h->first_segment; r != nullptr; r = r->next)
    if ((r->flags & (use_map | external_segment)) == use_map) expect += r->size;
  bool fail_ok = faults_armed();
  size_t r = destroy_mspace(hs.msp);
  REQUIRE(r == expect || (fail_ok && r < expect), "destroying heap %d gave back %zu bytes, want %zu", s, r, expect);
  if (hs.buffer != nullptr) free(hs.buffer);
  hs = heap_slot{};
  // Its leaked mappings belong to no heap now; they are unmapped when the
  // input ends.
  for (mapping& m : leaked_mappings)
    if (m.heap == s) m.heap = -1;
}

void op_destroy(input& in) {
  int s = 1 + in.byte() % (heap_slots - 1);
  if (heaps[s].msp != nullptr) destroy_slot(s);
}

void op_track(input& in) {
  int s = heap_choice(in);
  if (s == 0) return;
  heap_state* h = state_of(s);
  int was_off = (h->flags & use_map) ? 0 : 1;
  int enable = in.byte() & 1;
  int r = mspace_track_large_chunks(heaps[s].msp, enable);
  REQUIRE(r == was_off, "track_large_chunks returned %d", r);
  REQUIRE(((h->flags & use_map) == 0) == (enable != 0), "track_large_chunks left use_map wrong");
}

// Arms a failing system call: the k-th next call of one kind, or every call
// of that kind until disarmed.
void op_fault(input& in) {
  static constexpr os_call kinds[] = {os_call::sbrk, os_call::mmap, os_call::munmap, os_call::mremap};
  os_call kind = in.pick(kinds);
  uint8_t how = in.byte();
  if (how & 0x80)
    test_hooks[kind].fail_all = !test_hooks[kind].fail_all;
  else
    test_hooks[kind].fail_countdown = 1 + how % 8;
}

// Another party in the process moves the break before one of the heap's
// next sbrk calls. What it takes is given back with the rest of the break
// when the input ends. The moves are whole 16-byte units: an odd move
// between a trim's look at the break and its move of it leaves the top up to
// 15 bytes further from its segment's end each time (the top is cut by what
// was given back, not set from the segment's new end), which the checker
// flags.
void op_foreign_break(input& in) {
  test_hooks.break_shift = static_cast<intptr_t>(alignment) * (1 + in.u16() % 1250);
  test_hooks.break_shift_countdown = 1 + in.byte() % 3;
}

void op_queries(input& in) {
  int s = heap_choice(in);
  heap_state* h = state_of(s);
  size_t f = s == 0 ? komalloc_footprint() : mspace_footprint(heaps[s].msp);
  size_t m = s == 0 ? komalloc_max_footprint() : mspace_max_footprint(heaps[s].msp);
  REQUIRE(f == h->footprint && m == h->max_footprint, "the footprint queries disagree with the heap");
  REQUIRE(komalloc_usable_size(nullptr) == 0 && mspace_usable_size(nullptr) == 0, "the usable size of null is not 0");
  if (!live.empty()) {
    const block& b = live[in.byte() % live.size()];
    REQUIRE(mspace_usable_size(b.p) == usable_size_of(chunk_of(b.p)), "the usable-size queries disagree");
  }
}

// ---------------------------------------------------------------------------
// The container extension, on the global heap

bool ext_may_fail() { return may_fail(0); }

void keep_ext(void* p, size_t n, size_t align = alignment) {
  keep(static_cast<char*>(p), n, align, 0, family::extension);
}

void op_ext_malloc(input& in) {
  size_t n = request(in);
  if (!is_huge(n) && !room_for(n)) return;
  bool fail_ok = ext_may_fail();
  void* p = orvik_cont_malloc(n);
  if (is_huge(n)) {
    REQUIRE(p == nullptr, "orvik_cont_malloc(%zu) was served", n);
    return;
  }
  if (p == nullptr) {
    REQUIRE(fail_ok, "orvik_cont_malloc(%zu) failed", n);
    return;
  }
  keep_ext(p, n);
}

void op_ext_alloc(input& in) {
  size_t limit = request(in), preferred = request(in);
  if (in.byte() & 1) std::swap(limit, preferred);
  if (!is_huge(preferred) && !room_for(preferred)) return;
  bool fail_ok = ext_may_fail();
  size_t received = 12345;
  void* p = orvik_cont_alloc(limit, preferred, &received);
  if (preferred < limit || is_huge(limit)) {
    REQUIRE(p == nullptr && received == 0, "orvik_cont_alloc(%zu, %zu) gave %p, %zu bytes", limit, preferred, p,
            received);
    return;
  }
  if (p == nullptr) {
    REQUIRE(received == 0, "a failed orvik_cont_alloc received %zu bytes", received);
    REQUIRE(fail_ok || is_huge(preferred), "orvik_cont_alloc(%zu, %zu) failed", limit, preferred);
    return;
  }
  REQUIRE(received == orvik_cont_size(p) && received >= limit, "orvik_cont_alloc(%zu, %zu) received %zu of %zu", limit,
          preferred, received, orvik_cont_size(p));
  keep_ext(p, std::min(received, preferred));
}

void op_ext_memalign(input& in) {
  size_t a = in.pick(alignments);
  size_t n = request(in);
  size_t e = effective_alignment(a);
  bool impossible = e == 0 || n >= max_request - e || is_huge(n) || e > 2 * MiB;
  if (!impossible && !room_for(n)) return;
  bool fail_ok = ext_may_fail();
  void* p = orvik_cont_memalign(n, a);
  if (impossible) {
    REQUIRE(p == nullptr, "orvik_cont_memalign(%zu, %zu) was served", n, a);
    return;
  }
  if (p == nullptr) {
    REQUIRE(fail_ok, "orvik_cont_memalign(%zu, %zu) failed", n, a);
    return;
  }
  keep_ext(p, n, e);
}

void op_ext_free(input& in) {
  int i = pick_block(in, true);
  if (i >= 0) release(static_cast<size_t>(i));
  if (in.byte() % 16 == 0) orvik_cont_free(nullptr);
}

// After a successful in-place change the block holds received bytes; its
// first kept bytes must be what they were.
void resized_in_place(block& b, size_t received, size_t old_n) {
  size_t kept = std::min(old_n, received);
  size_t n = std::min(received, max_block);
  live_bytes += n;
  live_bytes -= b.n;
  b.n = n;
  size_t at = damaged_at(b);
  REQUIRE(at >= kept, "an in-place resize from %zu to %zu bytes lost byte %zu", old_n, received, at);
  fill(b, kept);
}

void op_ext_grow(input& in) {
  int i = pick_block(in, true);
  if (i < 0) return;
  block& b = live[static_cast<size_t>(i)];
  size_t min_bytes = request(in), max_bytes = request(in);
  if (in.byte() & 1) std::swap(min_bytes, max_bytes);
  if (!is_huge(max_bytes) && max_bytes > b.n && !room_for(max_bytes - b.n)) return;
  unpoison(b);
  size_t old_usable = usable(b), old_n = b.n;
  size_t received = 12345;
  errno = 0;
  int r = orvik_cont_grow(b.p, min_bytes, max_bytes, &received);
  if (r == 0) {
    REQUIRE(received == 12345, "a failed grow wrote the received size");
    REQUIRE(usable(b) == old_usable, "a failed grow changed the block from %zu to %zu bytes", old_usable, usable(b));
    if (min_bytes >= max_request || max_bytes >= max_request)
      REQUIRE(errno == ENOMEM, "a grow to %zu..%zu bytes failed with errno %d", min_bytes, max_bytes, errno);
    return;
  }
  REQUIRE(min_bytes <= max_bytes && max_bytes < max_request, "grow(%zu, %zu) succeeded", min_bytes, max_bytes);
  REQUIRE(received == usable(b) && received >= min_bytes, "grow(%zu, %zu) received %zu, usable %zu", min_bytes,
          max_bytes, received, usable(b));
  resized_in_place(b, received, old_n);
}

void op_ext_shrink(input& in) {
  int i = pick_block(in, true);
  if (i < 0) return;
  block& b = live[static_cast<size_t>(i)];
  size_t preferred = request(in) % (b.n + 1), limit = preferred + request(in) % 4096;
  if (in.byte() % 8 == 0) preferred = in.pick(huge_sizes);
  int commit = in.byte() & 1;
  unpoison(b);
  size_t old_usable = usable(b), old_n = b.n;
  size_t received = 12345;
  errno = 0;
  int r = orvik_cont_shrink(b.p, preferred, limit, &received, commit);
  if (r == 0) {
    REQUIRE(received == old_usable, "a refused shrink received %zu, usable %zu", received, old_usable);
    REQUIRE(usable(b) == old_usable, "a refused shrink changed the block");
    if (preferred >= max_request || limit >= max_request)
      REQUIRE(errno == ENOMEM, "a shrink to %zu bytes failed with errno %d", preferred, errno);
    return;
  }
  REQUIRE(received >= std::max<size_t>(preferred, 1) && received < old_usable,
          "shrink(%zu, %zu) received %zu from %zu bytes", preferred, limit, received, old_usable);
  if (!commit) {
    REQUIRE(usable(b) == old_usable, "a shrink probe changed the block");
    return;
  }
  REQUIRE(usable(b) == received, "a shrink received %zu but left %zu bytes", received, usable(b));
  resized_in_place(b, received, std::min(old_n, received));
}

// The allocation command with every bit, with or without a block to reuse.
void op_ext_command(input& in) {
  static constexpr size_t object_sizes[] = {1, 1, 2, 4, 8, 12, 16, 24, 48, 100};
  unsigned command = in.byte();
  command = (command & 0x0f) | ((command & 0x10) ? cmd_shrink_probe : 0) | ((command & 0x20) ? 0x100 : 0);
  size_t object = in.pick(object_sizes);
  int i = (in.byte() & 3) ? pick_block(in, true) : -1;
  size_t limit = request(in), preferred = request(in);
  bool shrinking = command & (cmd_shrink | cmd_shrink_probe);
  if (shrinking && i >= 0) {
    preferred = preferred % (live[static_cast<size_t>(i)].n + 1);
    limit = preferred + limit % 4096;
  }
  if (!shrinking && (in.byte() & 3) != 0 && limit > preferred) std::swap(limit, preferred);
  // Growth backwards moves the block by whole elements: the byte counts
  // are whole multiples of the element size, as the contract asks.
  limit -= limit % object;
  preferred -= preferred % object;
  if (shrinking && i < 0) return;  // a shrink needs a block
  if (!is_huge(preferred) && !room_for(preferred)) return;
  block* reuse = i >= 0 ? &live[static_cast<size_t>(i)] : nullptr;
  if (reuse != nullptr) unpoison(*reuse);
  size_t old_usable = reuse != nullptr ? usable(*reuse) : 0, old_n = reuse != nullptr ? reuse->n : 0;
  bool fail_ok = ext_may_fail();
  size_t received = 12345;
  command_result r =
      orvik_cont_allocation_command(command, object, limit, preferred, &received, reuse != nullptr ? reuse->p : nullptr);
  if (shrinking) {
    if (r.block == nullptr) {
      REQUIRE(received == old_usable && usable(*reuse) == old_usable, "a refused shrink command changed the block");
      return;
    }
    REQUIRE(r.block == reuse->p && r.from_reuse == 0, "a shrink command gave %p, %d", r.block, r.from_reuse);
    if (command & cmd_shrink) {
      REQUIRE(usable(*reuse) == received, "a shrink command received %zu, left %zu", received, usable(*reuse));
      resized_in_place(*reuse, received, std::min(old_n, received));
    } else {
      REQUIRE(usable(*reuse) == old_usable, "a shrink probe command changed the block");
    }
    return;
  }
  if (r.block == nullptr) {
    REQUIRE(r.from_reuse == 0, "a failed command says it reused the block");
    REQUIRE(received == 0 || (reuse != nullptr && received == old_usable), "a failed command received %zu", received);
    if (reuse != nullptr) REQUIRE(usable(*reuse) == old_usable, "a failed command changed the block");
    bool must = (command & cmd_new_block) && limit <= preferred && !is_huge(preferred) && !fail_ok;
    REQUIRE(!must, "a command for a new block of %zu..%zu bytes failed", limit, preferred);
    return;
  }
  REQUIRE(limit <= preferred && !is_huge(limit), "a command for %zu..%zu bytes succeeded", limit, preferred);
  REQUIRE(received == orvik_cont_size(r.block) && received >= limit, "a command received %zu, usable %zu, least %zu",
          received, orvik_cont_size(r.block), limit);
  if (r.from_reuse) {
    REQUIRE(reuse != nullptr, "a command without a block says it reused one");
    char* old_p = reuse->p;
    char* p = static_cast<char*>(r.block);
    REQUIRE(p <= old_p, "a grown block moved up from %p to %p", static_cast<void*>(old_p), r.block);
    REQUIRE(static_cast<size_t>(old_p - p) % object == 0, "a backward growth moved the block by %zu bytes, elements of %zu",
            static_cast<size_t>(old_p - p), object);
    REQUIRE(p == old_p || (command & cmd_grow_backward), "the block moved without backward growth");
    // The caller moves its bytes down into a block grown backwards.
    if (p != old_p) {
      memmove(p, old_p, old_n);
      reuse->align = alignment;  // moved by whole elements, not by its alignment
    }
    reuse->p = p;
    resized_in_place(*reuse, received, old_n);
    return;
  }
  REQUIRE(r.block != (reuse != nullptr ? reuse->p : nullptr), "a new block is the reused one");
  REQUIRE(command & cmd_new_block, "a command without the new-block bit gave a new block");
  if (reuse != nullptr) REQUIRE(usable(*reuse) == old_usable, "a new block changed the reused one");
  keep_ext(r.block, std::min(received, preferred));
  // A container moves over to its new block and gives the old one back.
  if (reuse != nullptr && (in.byte() & 1)) release(static_cast<size_t>(i));
}

// Many blocks in one call into a chain: nodes of one size, or arrays.
void op_ext_multialloc(input& in) {
  int c = in.byte() % chain_slots;
  chain_slot& ch = chains[c];
  bool arrays = in.byte() & 1;
  size_t count = in.byte() % 40;
  static constexpr size_t per_blocks[] = {0, 0, 1, 2, 3, 7, ~size_t(0), 1000};
  size_t per_block = in.pick(per_blocks);
  std::vector<size_t> lengths;
  size_t unit = 0, total = 0;
  bool refused = false;
  if (arrays) {
    static constexpr size_t element_sizes[] = {1, 4, 8, 12, 16, 24, 100, 0};
    unit = in.pick(element_sizes);
    for (size_t k = 0; k < count; ++k) lengths.push_back(in.byte() % 4 == 0 ? in.u16() % 600 : in.byte() % 40);
    for (size_t l : lengths) total += l * unit + 32;
    refused = unit == 0 || (per_block != 0 && per_block != ~size_t(0) && per_block > max_request / std::max<size_t>(unit, 1));
  } else {
    unit = in.byte() % 8 == 0 ? 0 : request(in) % 5000;
    total = count * (unit + 32);
    refused = unit == 0 || (per_block != 0 && per_block != ~size_t(0) && per_block > count);
  }
  if (!room_for(total) || live.size() + count > max_live_blocks) return;
  bool fail_ok = ext_may_fail();
  memory_chain before = ch.rec;
  void* end_link = *ch.rec.tail;
  int r = arrays ? orvik_cont_multialloc_arrays(count, lengths.data(), unit, per_block, &ch.rec)
                 : orvik_cont_multialloc_nodes(count, unit, per_block, &ch.rec);
  if (r == 0) {
    REQUIRE(refused || fail_ok, "a multi-allocation of %zu %s failed", count, arrays ? "arrays" : "nodes");
    REQUIRE(ch.rec.element_count == before.element_count && ch.rec.head_link == before.head_link &&
                ch.rec.tail == before.tail && *ch.rec.tail == end_link,
            "a failed multi-allocation changed the chain");
    return;
  }
  REQUIRE(!refused || count == 0, "a refused multi-allocation of %zu succeeded", count);
  REQUIRE(ch.rec.element_count == before.element_count + count, "the chain grew by %zu, not %zu",
          ch.rec.element_count - before.element_count, count);
  REQUIRE(count != 0 || ch.rec.tail == before.tail, "an empty multi-allocation moved the tail");
  // The new blocks follow the old tail, in order; the last one links on to
  // what the old end link held.
  void* at = *before.tail;
  for (size_t k = 0; k < count; ++k) {
    REQUIRE(at != nullptr, "the chain ends after %zu of %zu new blocks", k, count);
    char* p = static_cast<char*>(at);
    size_t n = arrays ? lengths[k] * unit : unit;
    REQUIRE(!is_mapped(chunk_of(p)), "a chain block is a mapped chunk");
    at = *reinterpret_cast<void**>(p);
    ch.blocks.push_back(p);
    keep(p, std::max(n, sizeof(void*)), alignment, 0, family::extension, c);
  }
  REQUIRE(at == end_link, "the last new block does not link on to the old end");
}

void dealloc_chain(int c) {
  for (size_t i = live.size(); i-- > 0;)
    if (live[i].chain == c) unpoison(live[i]);
  orvik_cont_multidealloc(&chains[c].rec);
  for (size_t i = live.size(); i-- > 0;)
    if (live[i].chain == c) forget(i);
  chains[c].reset();
}

// The caller takes the blocks off a chain and uses them one by one.
void unchain(int c) {
  for (block& b : live)
    if (b.chain == c) {
      b.chain = -1;
      fill(b, 0);
    }
  chains[c].reset();
}

void op_ext_multidealloc(input& in) { dealloc_chain(in.byte() % chain_slots); }
void op_ext_unchain(input& in) { unchain(in.byte() % chain_slots); }

void op_ext_queries(input& in) {
  extension_stats st = orvik_cont_malloc_stats();
  heap_state* h = &_gm_;
  if (h->top == nullptr) {
    REQUIRE(st.peak_footprint == 0 && st.current_footprint == 0 && st.bytes_in_use == 0,
            "a heap without memory reports statistics");
  } else {
    REQUIRE(st.current_footprint == h->footprint && st.peak_footprint == h->max_footprint,
            "the statistics' footprints disagree with the heap");
    size_t held = 0;
    for (const block& b : live)
      if (b.heap == 0) held += is_mapped(chunk_of(b.p)) ? test::mapped_length(b.p) : size_of(chunk_of(b.p));
    REQUIRE(st.bytes_in_use >= held && st.bytes_in_use <= st.current_footprint,
            "%zu bytes in use, the live blocks hold %zu, footprint %zu", st.bytes_in_use, held, st.current_footprint);
    size_t allocated = orvik_cont_allocated_memory();
    REQUIRE(allocated <= st.bytes_in_use, "allocated memory %zu above the bytes in use %zu", allocated,
            st.bytes_in_use);
  }
  REQUIRE(orvik_cont_footprint() == h->footprint, "orvik_cont_footprint disagrees with the heap");
  REQUIRE(orvik_cont_all_deallocated() == (extension_bytes() == 0 ? 1 : 0), "orvik_cont_all_deallocated is wrong");
  REQUIRE(orvik_cont_malloc_check() == 1, "orvik_cont_malloc_check is not 1");
  REQUIRE(orvik_cont_size(nullptr) == 0 && orvik_cont_chunksize(nullptr) == 0, "the sizes of null are not 0");
  int i = pick_block(in, true);
  if (i >= 0) {
    const block& b = live[static_cast<size_t>(i)];
    REQUIRE(orvik_cont_size(b.p) == usable(b) && orvik_cont_chunksize(b.p) == size_of(chunk_of(b.p)),
            "orvik_cont_size or orvik_cont_chunksize disagrees");
  }
  if (in.byte() & 1) {
    size_t before = h->footprint;
    int r = orvik_cont_trim(in.byte() & 1 ? 0 : 65536);
    REQUIRE(r == (h->footprint < before ? 1 : 0), "orvik_cont_trim returned %d", r);
  }
}

// ---------------------------------------------------------------------------

// The global heap as a fresh process has it, and the break it started at.
heap_state pristine_global;
char* initial_break;

// Gives the global heap's memory back and puts the heap into the state of
// a fresh process, so that every input runs as it would alone and a crash
// found after many inputs replays from its own input. Every block has been
// freed and every separate heap destroyed by then.
void reset_global_heap() {
  for (segment_record* r = &_gm_.first_segment; r != nullptr;) {
    segment_record* next = r->next;  // the record may lie in the segment
    if (r->flags & use_map) munmap(r->base, r->size);
    r = next;
  }
  for (const mapping& m : leaked_mappings) munmap(m.start, m.length);
  leaked_mappings.clear();
  char* now = static_cast<char*>(sbrk(0));
  if (now > initial_break) sbrk(-(now - initial_break));
  _gm_ = pristine_global;
  s_allocated_memory = 0;
}

void reset_all() {
  op_name = "cleanup";
  reset_platform_hooks();
  munmap_may_fail = false;
  // A chain goes back as a whole half the time, block by block otherwise.
  for (int c = 0; c < chain_slots; ++c) {
    if (chains[c].blocks.size() % 2 == 0)
      dealloc_chain(c);
    else
      unchain(c);
  }
  while (!live.empty()) release(live.size() - 1);
  for (int s = 1; s < heap_slots; ++s)
    if (heaps[s].msp != nullptr) destroy_slot(s);
  komalloc_set_footprint_limit(0);
  heaps[0] = heap_slot{};
  komallopt(KO_M_GRANULARITY, static_cast<int>(default_granularity));
  komallopt(KO_M_TRIM_THRESHOLD, static_cast<int>(default_trim_threshold));
  komallopt(KO_M_MMAP_THRESHOLD, static_cast<int>(default_map_threshold));
  komallopt(KO_M_USE_BREAK, static_cast<int>(default_use_break));
  komalloc_trim(0);
  verify();
  reset_global_heap();
}

using operation = void (*)(input&);

void op_realloc_moving(input& in) { op_realloc(in, false); }
void op_realloc_in_place(input& in) { op_realloc(in, true); }
void op_comalloc(input& in) { op_group(in, false); }
void op_icalloc(input& in) { op_group(in, true); }

struct named_op {
  const char* name;
  operation run;
};

// Allocation and release come up most often, so that heaps fill and empty.
constexpr named_op operations[] = {
    {"malloc", op_malloc},         {"malloc", op_malloc},
    {"malloc", op_malloc},         {"free", op_free},
    {"free", op_free},             {"free", op_free},
    {"calloc", op_calloc},         {"realloc", op_realloc_moving},
    {"realloc", op_realloc_moving}, {"realloc_in_place", op_realloc_in_place},
    {"memalign", op_memalign},     {"posix_memalign/valloc/pvalloc", op_global_aligned},
    {"independent_calloc", op_icalloc}, {"independent_comalloc", op_comalloc},
    {"bulk_free", op_bulk_free},   {"trim", op_trim},
    {"mallopt", op_mallopt},       {"footprint_limit", op_footprint_limit},
    {"create_mspace", op_create},  {"create_mspace_with_base", op_create_on_buffer},
    {"destroy_mspace", op_destroy}, {"track_large_chunks", op_track},
    {"fail a system call", op_fault}, {"queries", op_queries},
    {"orvik_cont_malloc", op_ext_malloc}, {"orvik_cont_malloc", op_ext_malloc},
    {"orvik_cont_alloc", op_ext_alloc}, {"orvik_cont_memalign", op_ext_memalign},
    {"orvik_cont_free", op_ext_free},   {"orvik_cont_free", op_ext_free},
    {"orvik_cont_grow", op_ext_grow},   {"orvik_cont_shrink", op_ext_shrink},
    {"allocation command", op_ext_command}, {"allocation command", op_ext_command},
    {"multi-allocation", op_ext_multialloc}, {"multidealloc", op_ext_multidealloc},
    {"unchain", op_ext_unchain},       {"extension queries", op_ext_queries},
    {"another party moves the break", op_foreign_break},
};

void trace_op() {
  fprintf(stderr, "%zu %s: %zu live, global top %p size %zu, segments", op_index, op_name, live.size(),
          static_cast<void*>(_gm_.top), _gm_.top_size);
  for (segment_record* r = &_gm_.first_segment; r != nullptr && _gm_.top != nullptr; r = r->next)
    fprintf(stderr, " [%p +%zu f%u]", static_cast<void*>(r->base), r->size, r->flags);
  fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ensure_params();
  default_granularity = mparams.granularity;
  default_trim_threshold = mparams.trim_threshold;
  default_map_threshold = mparams.map_threshold;
  default_use_break = mparams.use_break;
  pristine_global = _gm_;
  initial_break = static_cast<char*>(sbrk(0));
  tracing = getenv("KO_FUZZ_TRACE") != nullptr;
  for (chain_slot& c : chains) c.reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in{data, size};
  op_index = 0;
  while (!in.done()) {
    const named_op& op = operations[in.byte() % (sizeof operations / sizeof operations[0])];
    op_name = op.name;
    munmap_may_fail = munmap_armed();
    op.run(in);
    if (tracing) trace_op();
    verify();
    ++op_index;
  }
  reset_all();
  return 0;
}
