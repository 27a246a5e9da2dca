// The platform module: the only place that talks to the operating system.
//
// Policy (when to grow, when to give back) lives in alloc/ and release/;
// this file only knows how. In the production build every call is a direct
// inline call of the C library. In the test build (KO_TEST_HOOKS) the calls
// go through platform.cpp, where a test can make any of them fail or move the
// program break first, as another party in the process would.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef KO_TEST_HOOKS
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#endif

// The C library's registration of fork handlers, and this library's handle.
extern "C" int __register_atfork(void (*)(), void (*)(), void (*)(), void*);
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;

namespace ko {

// What a failed mapping call returns.
inline void* const map_failed = reinterpret_cast<void*>(intptr_t(-1));
// What a failed sbrk returns.
inline void* const break_failed = reinterpret_cast<void*>(intptr_t(-1));

// The page size, as the kernel passed it to the process. No C library call
// is needed for it: every function the library calls once at start-up
// brings a window of the C library's text into a small program's resident
// memory, where the kernel maps the pages around each fault.
inline long page_size_from_kernel() { return static_cast<long>(::getauxval(AT_PAGESZ)); }
// The clock's seconds, from the kernel directly, for the same reason: the C
// library's time() is chosen among the vDSO's at load, and with every
// symbol bound at load that choice runs wherever a program uses it or not.
inline long clock_seconds_from_kernel() {
  long r;
  asm volatile("syscall" : "=a"(r) : "0"(long(SYS_time)), "D"(0L) : "rcx", "r11", "memory");
  return r;
}

// Fork handlers, registered with the C library's own call behind
// pthread_atfork and this library's handle, so that unloading the library
// removes them. pthread_atfork is a stub that a static archive links into
// each library after all of its own code, far from the text that programs
// run at start-up.
inline int fork_handlers_to_libc(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::__register_atfork(prepare, parent, child, __dso_handle);
}

// The value of an environment variable, or null; reads only, allocates
// nothing.
inline const char* os_environment(const char* name) { return ::getenv(name); }

// Which file a descriptor names: its device and inode. Two descriptors with
// equal identities name the same file; a descriptor whose number was closed
// and handed out again for another file has another identity.
struct file_identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const file_identity&) const = default;
};
// True, with the identity, when fd is open. Reads only, and is never made
// to fail by the test build: no heap state depends on it.
inline bool os_file_identity(int fd, file_identity* out) {
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return false;
  *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}
// A close-on-exec copy of descriptor fd numbered lowest or above, or -1.
inline int os_copy_descriptor(int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); }
// The process's id and its program's name (the last part of the path it
// was started by), for the statistics report. Never fail.
inline long os_process_id() { return static_cast<long>(::getpid()); }
inline const char* os_program_name() { return program_invocation_short_name; }
// Writes all of [p, p + n) to fd unless it fails, retrying when a signal
// interrupts it; leaves errno as it was. For the library's few lines of
// text (warnings, statistics): no heap state depends on it, and the test
// build does not make it fail.
inline void os_write_all(int fd, const char* p, size_t n) {
  int saved = errno;
  while (n != 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
}

// Queries that read only and that the test build never makes fail: no
// heap state depends on them.
// How many CPUs the process may run on (its affinity), at least 1.
inline int os_usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}
// True when the process's address space is limited (RLIMIT_AS): memory set
// aside by address alone then takes from what the program may map.
inline bool os_address_space_limited() {
  struct ::rlimit r;
  return ::getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur != RLIM_INFINITY;
}
// True when the system charges every writable private mapping against a
// strict commit limit (overcommit mode 2), even one that asks for none, or
// when it cannot be told.
inline bool os_strict_overcommit() {
  int saved = errno;
  int fd = ::open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  char mode = '2';
  if (fd >= 0) {
    if (::read(fd, &mode, 1) != 1) mode = '2';
    ::close(fd);
  }
  errno = saved;
  return mode == '2';
}

#ifdef KO_TEST_HOOKS

void* os_sbrk(intptr_t increment);
// Anonymous private read-write mapping of length bytes; page-aligned and
// zero-filled, or map_failed.
void* os_map(size_t length);
int os_unmap(void* address, size_t length);
// Like os_map, but charged against no commit limit: its pages are backed
// only once written (made to fail as an os_map is).
void* os_map_unreserved(size_t length);
// Resize a mapping; flags 0 keeps it in place, 1 (MREMAP_MAYMOVE) lets it move.
void* os_remap(void* address, size_t old_length, size_t new_length, int flags);
// Hands the pages of [address, address + length) back to the system
// (madvise MADV_DONTNEED): the range stays mapped and reads as zero pages,
// which take no memory until written again. Both ends lie on pages. 0 on
// success.
int os_release_pages(void* address, size_t length);
// Address space of length bytes that no access may touch and that holds no
// memory (nor commit charge) until opened; page-aligned, or map_failed.
void* os_reserve(size_t length);
// Opens [address, address + length) of a reservation for reading and
// writing, as zero-filled pages; 0 on success.
int os_commit(void* address, size_t length);
// Moves a mapping's pages to new_address (which must not overlap it),
// resizing it to new_length; whatever lay at new_address is replaced. The
// new address, or map_failed with the mapping where it was.
void* os_remap_to(void* address, size_t old_length, size_t new_length, void* new_address);
long os_page_size();
long os_time();
// A monotonic clock in milliseconds, coarse (a few milliseconds) and cheap:
// read from the vDSO, without entering the kernel.
uint64_t os_clock_ms();
void os_yield();
// Run prepare before every fork, parent and child after it; 0 on success.
int os_on_fork(void (*prepare)(), void (*parent)(), void (*child)());

#else

// Built into the process's malloc (KO_KEEP_ERRNO), a memory call that fails
// leaves errno as it was: the C library's free must not change errno, and
// every allocation road that fails sets ENOMEM itself. The cost falls on
// the system calls alone, not on the paths that make none.
struct errno_keeper {
#ifdef KO_KEEP_ERRNO
  int saved = errno;
  ~errno_keeper() { errno = saved; }
#endif
};

inline void* os_sbrk(intptr_t increment) {
  [[maybe_unused]] errno_keeper keep;
  return ::sbrk(increment);
}
inline void* os_map(size_t length) {
  [[maybe_unused]] errno_keeper keep;
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
inline void* os_map_unreserved(size_t length) {
  [[maybe_unused]] errno_keeper keep;
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}
inline int os_unmap(void* address, size_t length) {
  [[maybe_unused]] errno_keeper keep;
  return ::munmap(address, length);
}
inline void* os_remap(void* address, size_t old_length, size_t new_length, int flags) {
  [[maybe_unused]] errno_keeper keep;
  return ::mremap(address, old_length, new_length, flags);
}
inline int os_release_pages(void* address, size_t length) {
  [[maybe_unused]] errno_keeper keep;
  return ::madvise(address, length, MADV_DONTNEED);
}
inline void* os_reserve(size_t length) {
  [[maybe_unused]] errno_keeper keep;
  return ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}
inline int os_commit(void* address, size_t length) {
  [[maybe_unused]] errno_keeper keep;
  return ::mprotect(address, length, PROT_READ | PROT_WRITE);
}
inline void* os_remap_to(void* address, size_t old_length, size_t new_length, void* new_address) {
  [[maybe_unused]] errno_keeper keep;
  return ::mremap(address, old_length, new_length, MREMAP_MAYMOVE | MREMAP_FIXED, new_address);
}
inline long os_page_size() { return page_size_from_kernel(); }
inline long os_time() { return clock_seconds_from_kernel(); }
inline uint64_t os_clock_ms() {
  struct ::timespec t;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}
inline void os_yield() { ::sched_yield(); }
inline int os_on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return fork_handlers_to_libc(prepare, parent, child);
}

#endif

}  // namespace ko
