// operator new as the C++ standard has it: std::bad_alloc when nothing can
// be had, the new-handler called until it gives up, null from the nothrow
// forms; and every alignment honoured. In a process without the C++
// runtime, what can still be done.
#include "child_process.h"
#include "komalloc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <new>

namespace {

constexpr size_t MiB = size_t(1) << 20;
size_t unknown_to_the_compiler(size_t v) {
  volatile size_t hidden = v;
  return hidden;
}
const size_t huge = unknown_to_the_compiler(SIZE_MAX / 2);
constexpr std::align_val_t big_alignment{4096};

struct new_form {
  const char* name;
  std::function<void*(size_t)> call;
  bool nothrow;
};

const new_form forms[] = {
    {"new", [](size_t n) { return operator new(n); }, false},
    {"new[]", [](size_t n) { return operator new[](n); }, false},
    {"aligned new", [](size_t n) { return operator new(n, big_alignment); }, false},
    {"aligned new[]", [](size_t n) { return operator new[](n, big_alignment); }, false},
    {"nothrow new", [](size_t n) { return operator new(n, std::nothrow); }, true},
    {"nothrow new[]", [](size_t n) { return operator new[](n, std::nothrow); }, true},
    {"aligned nothrow new", [](size_t n) { return operator new(n, big_alignment, std::nothrow); }, true},
    {"aligned nothrow new[]", [](size_t n) { return operator new[](n, big_alignment, std::nothrow); }, true},
};

// Calls f, and tells whether it threw std::bad_alloc; the block, if any,
// is in *result.
bool throws_bad_alloc(const new_form& f, size_t n, void** result) {
  try {
    *result = f.call(n);
    return false;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// The handler runs while the request fails, and new succeeds once the
// handler has made room: here, by lifting a footprint limit on its second
// call.
int handler_calls;
void lift_limit_on_second_call() {
  if (++handler_calls == 2) komalloc_set_footprint_limit(0);
}

TEST(New, TheHandlerRunsUntilTheRequestSucceeds) {
  // Set by the program, the map threshold stays: large blocks are mapped
  // alone and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  std::set_new_handler(lift_limit_on_second_call);
  for (const new_form& f : forms) {
    SCOPED_TRACE(f.name);
    handler_calls = 0;
    komalloc_set_footprint_limit(komalloc_footprint());
    void* p = nullptr;
    EXPECT_FALSE(throws_bad_alloc(f, 16 * MiB, &p));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(handler_calls, 2);
    std::memset(p, 1, 16 * MiB);
    operator delete(p);
  }
  std::set_new_handler(nullptr);
}

// With no handler, or with one that gives up by throwing std::bad_alloc,
// a request that fails ends: the throwing forms throw, the nothrow forms
// return null.
void give_up() { throw std::bad_alloc(); }

TEST(New, FailureThrowsOrGivesNull) {
  for (std::new_handler handler : {std::new_handler(nullptr), give_up}) {
    std::set_new_handler(handler);
    for (const new_form& f : forms) {
      SCOPED_TRACE(testing::Message() << f.name << (handler ? " with a handler that gives up" : " without a handler"));
      void* p = &p;
      EXPECT_EQ(throws_bad_alloc(f, huge, &p), !f.nothrow);
      if (f.nothrow) {
        EXPECT_EQ(p, nullptr);
      }
    }
  }
  std::set_new_handler(nullptr);
}

TEST(New, AlignedFormsHonourEveryAlignment) {
  for (size_t a = 1; a <= MiB; a <<= 1) {
    for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(300) << 10}) {
      SCOPED_TRACE(testing::Message() << "alignment " << a << " size " << n);
      std::align_val_t al{a};
      void* p = operator new(n, al);
      void* q = operator new[](n, al, std::nothrow);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % a, 0u);
      EXPECT_NE(p, q);
      std::memset(p, 1, n);
      std::memset(q, 2, n);
      operator delete(p, n, al);
      operator delete[](q, al, std::nothrow);
    }
  }
}

// new of zero bytes gives distinct blocks.
TEST(New, ZeroBytesGiveDistinctBlocks) {
  void* p = operator new(0);
  void* q = operator new[](0);
  EXPECT_NE(p, nullptr);
  EXPECT_NE(p, q);
  operator delete(p);
  operator delete[](q);
}

// A C program has no C++ runtime, and the library brings none in; one that
// calls operator new by its ABI name still gets null from the nothrow form.
// The throwing form has no way to throw: it ends the process, with one line
// saying why.
TEST(New, InAProcessWithoutTheCxxRuntime) {
  using namespace ko::dropin_test;
  child_result nothrow = run_probe("new-nothrow");
  EXPECT_EQ(nothrow.exit_code, 0) << nothrow.err;
  EXPECT_EQ(nothrow.out, "runtime=0 null=1\n");
  EXPECT_EQ(nothrow.err, "");
  child_result throwing = run_probe("new-throwing");
  EXPECT_EQ(throwing.signal, SIGABRT);
  EXPECT_EQ(throwing.out, "runtime=0\n");
  EXPECT_EQ(throwing.err, "komalloc: operator new failed, and without the C++ runtime std::bad_alloc cannot be thrown\n");
}

}  // namespace
