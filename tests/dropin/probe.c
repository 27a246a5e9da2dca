/* A plain C program that knows nothing of komalloc: the tests run it with
 * the drop-in library preloaded and read what it prints. It finds the
 * library's own queries by dlsym, as any program can.
 *
 *   probe served   checks that malloc, the C library's own allocations and
 *                  realloc are served by the preloaded heap; prints "ok"
 *   probe figures  prints what the tuning settings decide: how much one
 *                  heap growth takes, whether 600 KiB comes from the heap
 *                  or a mapping of its own, whether freeing 1 MiB of small
 *                  blocks trims the heap
 *   probe oom      runs out of address space under a limit, frees
 *                  everything and asks for almost all of the space again
 *   probe closed   closes standard error and exits, as many programs do
 *   probe data-closefrom, data-stderr, data-both
 *                  write 1000 bytes into the file named by PROBE_DATA_FILE
 *                  and exit: after closing every descriptor above 2 first
 *                  (as daemons do), with that file made standard error, or
 *                  both. Closed descriptors are taken again: the file is
 *                  open on every number from the lowest free one up to 63,
 *                  wherever an inherited descriptor of the library was
 *   probe freed    prints the statistics report (malloc_stats) first, then
 *                  allocates blocks of many sizes in two threads and frees
 *                  every one; the second thread is still alive, its cache
 *                  full, when the program exits
 *   probe resident-code
 *                  does what a trivial program does (one malloc, one line
 *                  through stdio, one free), then prints the resident KiB
 *                  of the library's code: "code_kib=N"
 *   probe new-nothrow, new-throwing
 *                  calls operator new (nothrow, or the throwing form) for
 *                  more than can ever be had, in this process that has no
 *                  C++ runtime; prints "runtime=0 null=1" for the nothrow
 *                  form, and the throwing one can only end the process
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#define KiB ((size_t)1024)
#define MiB (1024 * KiB)

static size_t (*footprint)(void);
static void* (*engine_malloc)(size_t);
static void (*engine_free)(void*);

/* Kept in a volatile pointer, so that the compiler cannot drop an
 * allocation together with its free. */
static void* volatile sink;

static int served(void) {
  free(malloc(16)); /* the heap's first segment, which stays */
  size_t before = footprint();
  char* p = malloc(MiB);
  if (p == NULL || footprint() < before + MiB) return 1;
  memset(p, 'x', MiB - 1);
  p[MiB - 1] = '\0';
  char* copy = strdup(p); /* allocated inside the C library */
  if (copy == NULL || footprint() < before + 2 * MiB) return 2;
  free(copy);
  p = realloc(p, 2 * MiB);
  if (p == NULL || p[MiB - 2] != 'x') return 3;
  free(p);
  if (footprint() > before) return 4;
  puts("ok");
  return 0;
}

static int figures(void) {
  /* The top is filled first, with blocks the heap serves, so that the next
   * one is more than it holds. */
  static void* filler[64];
  int fillers = 0;
  for (sink = malloc(16); mallinfo2().keepcost >= 200 * KiB && fillers < 64;) filler[fillers++] = malloc(100 * KiB);
  size_t before = footprint();
  void* grown = malloc(200 * KiB);
  size_t growth = footprint() - before;

  void* big = malloc(600 * KiB);
  int from_heap = malloc_usable_size(big) == 600 * KiB + 8;

  void* small[512];
  for (int i = 0; i < 512; i++) small[i] = malloc(2 * KiB - 8);
  size_t full = footprint();
  for (int i = 0; i < 512; i++) free(small[i]);
  int trimmed = footprint() < full;

  printf("growth=%zu heap600k=%d trimmed=%d\n", growth, from_heap, trimmed);
  free(big);
  free(grown);
  while (fillers > 0) free(filler[--fillers]);
  return 0;
}

/* Blocks of 16 B to 600 KiB, some from the heap and some mapped alone,
 * until the address space runs out; then everything is freed in a shuffled
 * order and one request of nearly the whole space follows. The break is
 * blocked first, so that the heap grows by mapped segments only, as it does
 * wherever the break is not available. */
static int out_of_memory(void) {
  uintptr_t brk_end = ((uintptr_t)sbrk(0) + 4095) & ~(uintptr_t)4095;
  if (mmap((void*)brk_end, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) == MAP_FAILED)
    return 1;
  FILE* f = fopen("/proc/self/statm", "r");
  size_t pages = 0;
  if (f == NULL || fscanf(f, "%zu", &pages) != 1) return 2;
  fclose(f);
  const size_t room = 256 * MiB;
  struct rlimit limit = {pages * 4096 + room, pages * 4096 + room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;

  static void* blocks[1 << 16];
  size_t n = 0;
  uint64_t x = 88172645463325252u;
  for (int failures = 0; failures < 20 && n < sizeof blocks / sizeof blocks[0];) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    void* p = malloc(16 + x % (600 * KiB));
    if (p == NULL) {
      failures++;
      continue;
    }
    memset(p, 1, 16);
    blocks[n++] = p;
  }
  for (size_t i = n; i > 1; i--) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    size_t j = x % i;
    void* t = blocks[i - 1];
    blocks[i - 1] = blocks[j];
    blocks[j] = t;
  }
  for (size_t i = 0; i < n; i++) free(blocks[i]);
  size_t held = footprint();

  const size_t request = room - 16 * MiB;
  void* engine = engine_malloc(request); /* the global heap alone, no retry */
  engine_free(engine);
  void* p = malloc(request);
  printf("held=%zu engine=%d malloc=%d\n", held / MiB, engine != NULL, p != NULL);
  free(p);
  return 0;
}

static int data_file(const char* how) {
  int close_all = strcmp(how, "closefrom") == 0 || strcmp(how, "both") == 0;
  int onto_stderr = strcmp(how, "stderr") == 0 || strcmp(how, "both") == 0;
  const char* name = getenv("PROBE_DATA_FILE");
  if ((!close_all && !onto_stderr) || name == NULL) return 1;
  if (close_all)
    for (int fd = 3; fd < 1024; fd++) close(fd);
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 2;
  if (close_all)
    for (int other = fd + 1; other < 64; other++)
      if (dup2(fd, other) != other) return 2;
  if (onto_stderr && dup2(fd, STDERR_FILENO) != STDERR_FILENO) return 3; /* fd stays open too */
  char data[1000];
  memset(data, 'd', sizeof data);
  return write(onto_stderr ? STDERR_FILENO : fd, data, sizeof data) == (ssize_t)sizeof data ? 0 : 4;
}

/* Blocks of 16 B to 64 KiB, allocated and then all freed. */
static void* allocate_and_free_all(void* unused) {
  static __thread void* blocks[1000];
  for (int i = 0; i < 1000; i++) {
    blocks[i] = malloc(16 + (size_t)i * 7919 % (64 * KiB));
    if (blocks[i] == NULL) return unused;
    memset(blocks[i], 1, 16);
  }
  for (int i = 0; i < 1000; i++) free(blocks[i]);
  return unused;
}

static int thread_done;

static void* allocate_free_and_wait(void* unused) {
  allocate_and_free_all(unused);
  __atomic_store_n(&thread_done, 1, __ATOMIC_RELEASE);
  for (;;) pause(); /* until the process ends */
  return unused;
}

static int freed(void) {
  malloc_stats();
  allocate_and_free_all(NULL);
  pthread_t t;
  if (pthread_create(&t, NULL, allocate_free_and_wait, NULL) != 0) return 1;
  while (!__atomic_load_n(&thread_done, __ATOMIC_ACQUIRE)) sched_yield();
  return 0;
}

/* operator new and its nothrow form, as the C++ ABI names them. */
static int new_without_runtime(const char* form) {
  int runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD) != NULL;
  size_t huge = SIZE_MAX / 2;
  if (strcmp(form, "nothrow") == 0) {
    void* (*new_nothrow)(size_t, const void*) = (void* (*)(size_t, const void*))dlsym(RTLD_DEFAULT, "_ZnwmRKSt9nothrow_t");
    if (new_nothrow == NULL) return 1;
    char tag = 0; /* std::nothrow is an empty object: any address stands for it */
    printf("runtime=%d null=%d\n", runtime, new_nothrow(huge, &tag) == NULL);
    return 0;
  }
  void* (*new_throwing)(size_t) = (void* (*)(size_t))dlsym(RTLD_DEFAULT, "_Znwm");
  if (new_throwing == NULL) return 1;
  printf("runtime=%d\n", runtime);
  fflush(stdout);
  sink = new_throwing(huge);
  return 2;
}

static int resident_code(void) {
  char* p = malloc(100);
  if (p == NULL) return 1;
  snprintf(p, 100, "hello");
  puts(p);
  free(p);
  uintptr_t code = (uintptr_t)dlsym(RTLD_DEFAULT, "malloc");
  FILE* f = fopen("/proc/self/smaps", "r");
  if (f == NULL) return 1;
  char line[512];
  int inside = 0;
  long kib = -1;
  while (kib < 0 && fgets(line, sizeof line, f) != NULL) {
    unsigned long start, end;
    if (sscanf(line, "%lx-%lx ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' '))
      inside = start <= code && code < end;
    else if (inside && strncmp(line, "Rss:", 4) == 0)
      kib = strtol(line + 4, NULL, 10);
  }
  fclose(f);
  printf("code_kib=%ld\n", kib);
  return kib < 0;
}

int main(int argc, char** argv) {
  footprint = (size_t(*)(void))dlsym(RTLD_DEFAULT, "komalloc_footprint");
  engine_malloc = (void* (*)(size_t))dlsym(RTLD_DEFAULT, "komalloc");
  engine_free = (void (*)(void*))dlsym(RTLD_DEFAULT, "kofree");
  if (footprint == NULL || engine_malloc == NULL || engine_free == NULL) {
    fputs("probe: komalloc is not loaded\n", stderr);
    return 100;
  }
  if (argc == 2 && strcmp(argv[1], "served") == 0) return served();
  if (argc == 2 && strcmp(argv[1], "figures") == 0) return figures();
  if (argc == 2 && strcmp(argv[1], "oom") == 0) return out_of_memory();
  if (argc == 2 && strcmp(argv[1], "closed") == 0) return fclose(stderr) == 0 ? 0 : 1;
  if (argc == 2 && strncmp(argv[1], "data-", 5) == 0) return data_file(argv[1] + 5);
  if (argc == 2 && strcmp(argv[1], "freed") == 0) return freed();
  if (argc == 2 && strncmp(argv[1], "new-", 4) == 0) return new_without_runtime(argv[1] + 4);
  if (argc == 2 && strcmp(argv[1], "resident-code") == 0) return resident_code();
  fputs("usage: probe served|figures|oom|closed|data-...|freed|new-nothrow|new-throwing\n", stderr);
  return 101;
}
