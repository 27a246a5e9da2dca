// fault_table_malloc's own memory. Its malloc is the heap under test, so
// the table's bookkeeping and the checker's (vectors, maps, strings: all
// C++ allocations) must not live there: the checker walks the heap, and
// allocating from it in the middle of a walk would change what it walks,
// and a damaged heap would take the tool down with it. Every operator new
// and delete of the program and of the libraries it loads (the probe
// library has none of its own) is served instead by a separate heap of the
// library, on one reserved mapping that it never grows out of.
#include "mspace.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

constexpr size_t tool_heap_bytes = size_t(1) << 30;  // reserved; only what is used is touched

mspace tool_heap() {
  static mspace heap = [] {
    void* base = mmap(nullptr, tool_heap_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    if (base == MAP_FAILED) abort();
    mspace m = create_mspace_with_base(base, tool_heap_bytes, 0);
    if (m == nullptr) abort();
    return m;
  }();
  return heap;
}

void* take(size_t n) {
  void* p = mspace_malloc(tool_heap(), n == 0 ? 1 : n);
  if (p == nullptr) abort();  // a test tool: running out is a fault of its own
  return p;
}
void* take_aligned(size_t n, std::align_val_t a) {
  void* p = mspace_memalign(tool_heap(), static_cast<size_t>(a), n == 0 ? 1 : n);
  if (p == nullptr) abort();
  return p;
}
void give(void* p) {
  if (p != nullptr) mspace_free(tool_heap(), p);
}

}  // namespace

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new(size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return take_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return take_aligned(n, a); }

void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
