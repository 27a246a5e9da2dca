// Every allocation function of the C library and every form of operator new
// and delete is served by the drop-in library: each name resolves to it,
// and each allocator's block lies in the global heap and goes back to it
// through the matching release. A name left out would let a block of one
// allocator reach another allocator's free.
#include "komalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <malloc.h>
#include <new>
#include <string>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
int __posix_memalign(void**, size_t, size_t);
void cfree(void*);
}

namespace {

constexpr size_t MiB = size_t(1) << 20;

TEST(Served, EveryNameResolvesToTheDropInLibrary) {
  const char* names[] = {
      "malloc", "free", "calloc", "realloc", "reallocarray", "memalign", "posix_memalign", "aligned_alloc",
      "valloc", "pvalloc", "malloc_usable_size", "malloc_trim", "mallopt", "mallinfo", "mallinfo2", "malloc_stats",
      "cfree", "__libc_malloc", "__libc_free", "__libc_calloc", "__libc_realloc", "__libc_memalign",
      "__libc_valloc", "__libc_pvalloc", "__posix_memalign",
      // operator new: plain, nothrow, aligned, aligned nothrow; then new[]
      "_Znwm", "_ZnwmRKSt9nothrow_t", "_ZnwmSt11align_val_t", "_ZnwmSt11align_val_tRKSt9nothrow_t",
      "_Znam", "_ZnamRKSt9nothrow_t", "_ZnamSt11align_val_t", "_ZnamSt11align_val_tRKSt9nothrow_t",
      // operator delete: plain, nothrow, sized, aligned, aligned nothrow, sized aligned; then delete[]
      "_ZdlPv", "_ZdlPvRKSt9nothrow_t", "_ZdlPvm", "_ZdlPvSt11align_val_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t",
      "_ZdlPvmSt11align_val_t",
      "_ZdaPv", "_ZdaPvRKSt9nothrow_t", "_ZdaPvm", "_ZdaPvSt11align_val_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t",
      "_ZdaPvmSt11align_val_t",
  };
  for (const char* name : names) {
    void* address = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(address, nullptr) << name;
    Dl_info info;
    ASSERT_NE(dladdr(address, &info), 0) << name;
    EXPECT_NE(std::strstr(info.dli_fname, "libkomalloc-malloc.so"), nullptr) << name << " comes from " << info.dli_fname;
  }
}

struct allocator_pair {
  const char* name;
  std::function<void*(size_t)> allocate;
  std::function<void(void*, size_t)> release;
};

void* posix_aligned(size_t n) {
  void* p = nullptr;
  return posix_memalign(&p, 64, n) == 0 ? p : nullptr;
}
void* posix_aligned_internal(size_t n) {
  void* p = nullptr;
  return __posix_memalign(&p, 64, n) == 0 ? p : nullptr;
}

constexpr std::align_val_t page_alignment{4096};

// A block of 1 MiB is mapped alone, so the global heap's footprint moves
// by at least that much exactly when the block is ours, and falls back
// exactly when the matching release gave it back.
TEST(Served, EveryAllocatorTakesFromTheGlobalHeapAndEveryReleaseGivesBack) {
  // Set by the program, the map threshold stays: large blocks are mapped
  // alone and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  auto c_free = [](void* p, size_t) { free(p); };
  const allocator_pair pairs[] = {
      {"malloc", [](size_t n) { return malloc(n); }, c_free},
      {"calloc", [](size_t n) { return calloc(n, 1); }, c_free},
      {"realloc of null", [](size_t n) { return realloc(nullptr, n); }, c_free},
      {"reallocarray of null", [](size_t n) { return reallocarray(nullptr, n / 8, 8); }, c_free},
      {"memalign", [](size_t n) { return memalign(64, n); }, c_free},
      {"posix_memalign", posix_aligned, c_free},
      {"aligned_alloc", [](size_t n) { return aligned_alloc(4096, n); }, c_free},
      {"valloc", [](size_t n) { return valloc(n); }, c_free},
      {"pvalloc", [](size_t n) { return pvalloc(n); }, c_free},
      {"cfree", [](size_t n) { return malloc(n); }, [](void* p, size_t) { cfree(p); }},
      {"__libc_malloc", [](size_t n) { return __libc_malloc(n); }, [](void* p, size_t) { __libc_free(p); }},
      {"__libc_calloc", [](size_t n) { return __libc_calloc(n, 1); }, c_free},
      {"__libc_realloc", [](size_t n) { return __libc_realloc(nullptr, n); }, c_free},
      {"__libc_memalign", [](size_t n) { return __libc_memalign(64, n); }, c_free},
      {"__libc_valloc", [](size_t n) { return __libc_valloc(n); }, c_free},
      {"__libc_pvalloc", [](size_t n) { return __libc_pvalloc(n); }, c_free},
      {"__posix_memalign", posix_aligned_internal, c_free},
      {"komalloc, then free", [](size_t n) { return komalloc(n); }, c_free},
      {"malloc, then kofree", [](size_t n) { return malloc(n); }, [](void* p, size_t) { kofree(p); }},
      {"new", [](size_t n) { return operator new(n); }, [](void* p, size_t) { operator delete(p); }},
      {"new[]", [](size_t n) { return operator new[](n); }, [](void* p, size_t) { operator delete[](p); }},
      {"new, sized delete", [](size_t n) { return operator new(n); }, [](void* p, size_t n) { operator delete(p, n); }},
      {"new[], sized delete[]", [](size_t n) { return operator new[](n); },
       [](void* p, size_t n) { operator delete[](p, n); }},
      {"new nothrow", [](size_t n) { return operator new(n, std::nothrow); },
       [](void* p, size_t) { operator delete(p, std::nothrow); }},
      {"new[] nothrow", [](size_t n) { return operator new[](n, std::nothrow); },
       [](void* p, size_t) { operator delete[](p, std::nothrow); }},
      {"aligned new", [](size_t n) { return operator new(n, page_alignment); },
       [](void* p, size_t) { operator delete(p, page_alignment); }},
      {"aligned new[]", [](size_t n) { return operator new[](n, page_alignment); },
       [](void* p, size_t) { operator delete[](p, page_alignment); }},
      {"aligned new, sized aligned delete", [](size_t n) { return operator new(n, page_alignment); },
       [](void* p, size_t n) { operator delete(p, n, page_alignment); }},
      {"aligned new[], sized aligned delete[]", [](size_t n) { return operator new[](n, page_alignment); },
       [](void* p, size_t n) { operator delete[](p, n, page_alignment); }},
      {"aligned nothrow new", [](size_t n) { return operator new(n, page_alignment, std::nothrow); },
       [](void* p, size_t) { operator delete(p, page_alignment, std::nothrow); }},
      {"aligned nothrow new[]", [](size_t n) { return operator new[](n, page_alignment, std::nothrow); },
       [](void* p, size_t) { operator delete[](p, page_alignment, std::nothrow); }},
  };
  free(malloc(1));  // the heap has memory, so large blocks are mapped alone
  for (const allocator_pair& a : pairs) {
    SCOPED_TRACE(a.name);
    size_t before = komalloc_footprint();
    void* p = a.allocate(MiB);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(komalloc_footprint(), before + MiB);
    EXPECT_GE(malloc_usable_size(p), MiB);
    std::memset(p, 0xa5, MiB);
    a.release(p, MiB);
    EXPECT_EQ(komalloc_footprint(), before);
  }
}

// The C library's own allocations, and the C++ library's, come from the
// same heap, so their blocks can be freed by the program.
TEST(Served, TheRuntimeLibrariesAllocateFromTheGlobalHeap) {
  std::string text(MiB, 'x');
  size_t before = komalloc_footprint();
  char* copy = strdup(text.c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_GE(komalloc_footprint(), before + MiB);
  free(copy);
  EXPECT_EQ(komalloc_footprint(), before);

  std::string* grown = new std::string(2 * MiB, 'y');  // std::allocator calls operator new
  EXPECT_GE(komalloc_footprint(), before + 2 * MiB);
  delete grown;
  // From the heap now that a mapped block was freed: it stays for the next
  // large block until a trim.
  malloc_trim(0);
  EXPECT_LE(komalloc_footprint(), before);
}

}  // namespace
