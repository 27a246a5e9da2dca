// C++'s operator new and operator delete in every form, on the global heap.
//
// A new that cannot be served first retries after a trim, then follows the
// C++ rule: while a new-handler is installed, call it and try again; with
// none, throw std::bad_alloc. The nothrow forms run the same loop and
// return null where the others throw. Every delete, sized or aligned or
// not, frees the block: the heap knows each block's size and an aligned
// block is an ordinary one.
//
// This file alone is built with exceptions, to throw and catch
// std::bad_alloc; the engine it calls is not.
#include "dropin/dropin.h"

#include <new>

using namespace ko::dropin;

namespace {

// An operator-new request: bytes at an alignment (0 for the default one).
struct new_request {
  size_t bytes;
  size_t alignment;
  void* attempt() const { return alignment == 0 ? allocate(bytes) : allocate_aligned(alignment, bytes); }
};

[[gnu::noinline]] void* new_failed(new_request r) {
  for (;;) {
    // A request no chunk can hold is not worth a trim; the new-handler may
    // still change what the program asks for next.
    if (r.bytes < ko::max_request) {
      if (void* mem = retry_after_trim([r] { return r.attempt(); })) return mem;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    if (void* mem = r.attempt()) return mem;
  }
}

[[gnu::noinline]] void* new_failed_nothrow(new_request r) noexcept {
  try {
    return new_failed(r);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

[[gnu::always_inline]] inline void* new_block(size_t n) {
  void* mem = allocate(n);
  if (mem == nullptr) [[unlikely]]
    return new_failed({n, 0});
  return mem;
}

[[gnu::always_inline]] inline void* new_block_nothrow(size_t n) noexcept {
  void* mem = allocate(n);
  if (mem == nullptr) [[unlikely]]
    return new_failed_nothrow({n, 0});
  return mem;
}

inline void* new_aligned(size_t n, std::align_val_t a) {
  new_request r{n, static_cast<size_t>(a)};
  void* mem = r.attempt();
  if (mem == nullptr) [[unlikely]]
    return new_failed(r);
  return mem;
}

inline void* new_aligned_nothrow(size_t n, std::align_val_t a) noexcept {
  new_request r{n, static_cast<size_t>(a)};
  void* mem = r.attempt();
  if (mem == nullptr) [[unlikely]]
    return new_failed_nothrow(r);
  return mem;
}

}  // namespace

#define KO_EXPORT_CXX __attribute__((visibility("default")))

KO_EXPORT_CXX void* operator new(size_t n) { return new_block(n); }
KO_EXPORT_CXX void* operator new[](size_t n) { return new_block(n); }
KO_EXPORT_CXX void* operator new(size_t n, const std::nothrow_t&) noexcept { return new_block_nothrow(n); }
KO_EXPORT_CXX void* operator new[](size_t n, const std::nothrow_t&) noexcept { return new_block_nothrow(n); }
KO_EXPORT_CXX void* operator new(size_t n, std::align_val_t a) { return new_aligned(n, a); }
KO_EXPORT_CXX void* operator new[](size_t n, std::align_val_t a) { return new_aligned(n, a); }
KO_EXPORT_CXX void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned_nothrow(n, a);
}
KO_EXPORT_CXX void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned_nothrow(n, a);
}

KO_EXPORT_CXX void operator delete(void* p) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, size_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, size_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, std::align_val_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
