// C++'s operator new and operator delete in every form, on the global heap.
//
// A new that cannot be served first retries after a trim, then follows the
// C++ rule: while a new-handler is installed, call it and try again; with
// none, throw std::bad_alloc. The nothrow forms run the same loop and
// return null where the others throw, and also where the handler gives up
// by throwing. Every delete, sized or aligned or not, frees the block: the
// heap knows each block's size and an aligned block is an ordinary one.
//
// The library does not link the C++ runtime: a C program never calls
// operator new, and a C++ program has the runtime loaded already. What new
// needs of it (the installed handler, the throw of std::bad_alloc, and the
// catch of whatever a handler throws in the nothrow forms) is reached
// through weak references, which the dynamic linker binds to the runtime
// when the process has it at start-up, and leaves null when it has not. A
// process without the runtime has no handler to call and no way to throw:
// there a failing throwing new can only end the process, and a nothrow new
// returns null. (A runtime brought in later by dlopen is not seen: new
// behaves then as without it.)
//
// This file alone is built with exceptions, for that catch; the engine it
// calls is not. Nothing in it names a type of the runtime's (std::bad_alloc
// is thrown by the runtime itself), so it needs no type information.
#include "core/export.h"
#include "dropin/dropin.h"

#include "core/text_line.h"

#include <new>

// The C++ runtime's pieces, weak: null when the process has no runtime.
// Those the compiler calls itself for a catch block, and the personality
// routine its unwind tables name, have no declaration to mark: the
// assembler marks them.
asm(".weak __gxx_personality_v0\n.weak __cxa_begin_catch\n.weak __cxa_end_catch");
namespace std {
[[gnu::weak]] new_handler get_new_handler() noexcept;
[[noreturn, gnu::weak]] void __throw_bad_alloc();
}  // namespace std

using namespace ko::dropin;

namespace {

// An operator-new request: bytes at an alignment (0 for the default one).
struct new_request {
  size_t bytes;
  size_t alignment;
  void* attempt() const { return alignment == 0 ? allocate(bytes) : allocate_aligned(alignment, bytes); }
};

// The handler the program installed; none without the runtime.
std::new_handler installed_handler() { return &std::get_new_handler != nullptr ? std::get_new_handler() : nullptr; }

[[noreturn, gnu::cold]] void throw_bad_alloc() {
  if (&std::__throw_bad_alloc != nullptr) std::__throw_bad_alloc();
  ko::text_line line;
  line.add("komalloc: operator new failed, and without the C++ runtime std::bad_alloc cannot be thrown").write_out();
  ko::corruption_found();
}

// Calls the handler for a nothrow form: false when it gave up by throwing.
// Only a runtime can have thrown, so the catch, which needs it, runs only
// where it is.
[[gnu::noinline]] bool handler_returned(std::new_handler handler) noexcept {
  try {
    handler();
    return true;
  } catch (...) {
    return false;
  }
}

template <bool nothrow>
[[gnu::noinline]] void* new_failed(new_request r) noexcept(nothrow) {
  for (;;) {
    // A request no chunk can hold is not worth a trim; the new-handler may
    // still change what the program asks for next.
    if (r.bytes < ko::max_request) {
      if (void* mem = retry_after_trim([r] { return r.attempt(); })) return mem;
    }
    std::new_handler handler = installed_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw_bad_alloc();
    }
    if constexpr (nothrow) {
      if (!handler_returned(handler)) return nullptr;
    } else {
      handler();
    }
    if (void* mem = r.attempt()) return mem;
  }
}

[[gnu::always_inline]] inline void* new_block(size_t n) {
  void* mem = allocate(n);
  if (mem == nullptr) [[unlikely]]
    return new_failed<false>({n, 0});
  return mem;
}

[[gnu::always_inline]] inline void* new_block_nothrow(size_t n) noexcept {
  void* mem = allocate(n);
  if (mem == nullptr) [[unlikely]]
    return new_failed<true>({n, 0});
  return mem;
}

inline void* new_aligned(size_t n, std::align_val_t a) {
  new_request r{n, static_cast<size_t>(a)};
  void* mem = r.attempt();
  if (mem == nullptr) [[unlikely]]
    return new_failed<false>(r);
  return mem;
}

inline void* new_aligned_nothrow(size_t n, std::align_val_t a) noexcept {
  new_request r{n, static_cast<size_t>(a)};
  void* mem = r.attempt();
  if (mem == nullptr) [[unlikely]]
    return new_failed<true>(r);
  return mem;
}

}  // namespace

#define KO_EXPORT_CXX __attribute__((visibility("default")))

KO_EXPORT_CXX KO_COMMON_PATH void* operator new(size_t n) { return new_block(n); }
KO_EXPORT_CXX KO_COMMON_PATH void* operator new[](size_t n) { return new_block(n); }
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

KO_EXPORT_CXX KO_COMMON_PATH void operator delete(void* p) noexcept { release(p); }
KO_EXPORT_CXX KO_COMMON_PATH void operator delete[](void* p) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX KO_COMMON_PATH void operator delete(void* p, size_t) noexcept { release(p); }
KO_EXPORT_CXX KO_COMMON_PATH void operator delete[](void* p, size_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, std::align_val_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
KO_EXPORT_CXX void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
KO_EXPORT_CXX void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
