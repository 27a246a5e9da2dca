/* Children of a busy process, against the libraries as users get them.
 * Several threads allocate, fill, check and free blocks while the main
 * thread forks again and again; every child allocates and checks blocks of
 * its own, gives memory back and exits, and every fourth child first forks
 * a grandchild that does the same (the handlers must work in the child as
 * well, once each). A child that has not exited within its time is stuck:
 * its stack is printed and it is killed, so the program never hangs.
 *
 *   fork_children MODE [children] [threads] [milliseconds per child]
 *
 * MODE is one of
 *   by-name   the global heap by komalloc and kofree, beside the C
 *             library's malloc, with a trim now and then;
 *   malloc    the C library's names (run with the replacement preloaded):
 *             half the threads allocate and hand their blocks to the other
 *             half, which free them, so that chains pass through the depot
 *             between the thread caches; others resize, and a trim empties
 *             the caches and the depot now and then;
 *   start-up  by name again, but every child of this process is a fresh
 *             process whose threads make the heap's very first calls while
 *             it forks: the forks land in the middle of the start-up;
 *   mspace    one locked separate heap that every thread and every child
 *             uses (mspace_malloc and mspace_free).
 *
 * Prints what it saw; the exit status is 0 only when every child exited
 * cleanly in time. */
#define _GNU_SOURCE
#include "komalloc.h"
#include "mspace.h"
#include "support/block_pattern.h"
#include "support/child_watch.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum mode { by_name, by_malloc, start_up, by_mspace };
static enum mode mode;
static mspace shared_heap;
static atomic_int stop;
static atomic_int gate;
static atomic_int thread_fault;

static uint64_t next_random(uint64_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

static void* get(size_t n) {
  return mode == by_malloc ? malloc(n) : mode == by_mspace ? mspace_malloc(shared_heap, n) : komalloc(n);
}
static void put(void* p) {
  if (mode == by_malloc)
    free(p);
  else if (mode == by_mspace)
    mspace_free(shared_heap, p);
  else
    kofree(p);
}
static void trim(void) {
  if (mode == by_malloc)
    malloc_trim(0);
  else if (mode == by_mspace)
    mspace_trim(shared_heap, 0);
  else
    komalloc_trim(0);
}

/* Most blocks are small; now and then one is large enough for a mapping of
 * its own, and now and then the heap is trimmed, so that forks also land
 * while the heap maps, unmaps or moves the break. */
static size_t pick_size(uint64_t* s) {
  uint64_t r = next_random(s);
  if (mode == start_up) return 16 + (size_t)(r >> 20) % 4096;
  if ((r & 255) == 0) return 300000 + (size_t)(r >> 40) % 100000;
  if ((r & 3) == 0) return 16 + (size_t)(r >> 20) % 8192;
  return 16 + (size_t)(r >> 20) % 1024;
}

/* Allocates, fills, checks and frees n blocks, some of them resized; 0 when
 * every block came back whole. */
static int churn(uint64_t* s, int n, int live_slots) {
  void* live[64];
  size_t len[64];
  uint64_t tag[64];
  memset(live, 0, sizeof live);
  if (live_slots > 64) live_slots = 64;
  for (int i = 0; i < n; i++) {
    int k = (int)(next_random(s) % (uint64_t)live_slots);
    if (live[k] != NULL) {
      if (!pattern_intact(live[k], len[k], tag[k])) return 1;
      if (mode == by_malloc && (next_random(s) & 7) == 0) {
        size_t n2 = pick_size(s);
        unsigned char* q = realloc(live[k], n2);
        if (q == NULL) return 2;
        if (!pattern_intact(q, n2 < len[k] ? n2 : len[k], tag[k])) return 1;
        put(q);
      } else {
        put(live[k]);
      }
      live[k] = NULL;
    }
    len[k] = pick_size(s);
    live[k] = get(len[k]);
    if (live[k] == NULL) return 2;
    tag[k] = next_random(s);
    fill_pattern(live[k], len[k], tag[k]);
    if ((next_random(s) & 1023) == 0) trim();
  }
  for (int k = 0; k < live_slots; k++) put(live[k]);
  return 0;
}

/* The mailbox through which the allocating threads of the malloc mode hand
 * blocks to the freeing ones. */
#define mailbox_slots 512
static _Atomic(void*) mailbox[mailbox_slots];

static void give(uint64_t* s) {
  for (int i = 0; i < 64; i++) {
    size_t n = 24 + (size_t)(next_random(s) % 4) * 16;
    unsigned char* p = malloc(n);
    if (p == NULL) {
      thread_fault = 1;
      return;
    }
    memset(p, 0xA5, n);
    void* empty = NULL;
    if (!atomic_compare_exchange_strong(&mailbox[next_random(s) % mailbox_slots], &empty, p)) free(p);
  }
}

static void take(uint64_t* s) {
  for (int i = 0; i < 64; i++) {
    unsigned char* p = atomic_exchange(&mailbox[next_random(s) % mailbox_slots], NULL);
    if (p == NULL) continue;
    if (p[0] != 0xA5 || p[23] != 0xA5) thread_fault = 1;
    free(p);
  }
  if ((next_random(s) & 255) == 0) malloc_trim(0);
}

static void* worker(void* arg) {
  uintptr_t t = (uintptr_t)arg;
  uint64_t s = 0x9e3779b97f4a7c15ull * (t + 1);
  if (mode == start_up) {
    /* The heap's first calls, all at once when the gate opens, and a few
     * more while the forks go on. */
    while (!atomic_load(&gate)) {
    }
    if (churn(&s, 100, 8) != 0) thread_fault = 1;
    return NULL;
  }
  while (!stop) {
    if (mode == by_malloc && t % 3 != 2) {
      if (t % 3 == 0)
        give(&s);
      else
        take(&s);
    } else if (churn(&s, 2000, 32) != 0) {
      thread_fault = 1;
    }
  }
  return NULL;
}

/* A child's whole life: its blocks, and now and then a child of its own. */
static int child_life(int c, long limit_ms) {
  uint64_t s = 0x2545f4914f6cdd1dull + (uint64_t)c;
  if (c % 4 == 0) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      child_watch_die_with_parent(parent);
      _exit(churn(&s, 1000, 48) == 0 ? 0 : 2);
    }
    if (child_wait(pid, limit_ms) != 0) return 4;
  }
  return churn(&s, 3000, 48) == 0 ? 0 : 2;
}

static int start_threads(pthread_t* tid, int threads) {
  for (int t = 0; t < threads; t++)
    if (pthread_create(&tid[t], NULL, worker, (void*)(uintptr_t)t) != 0) return 0;
  return 1;
}

static void stop_threads(pthread_t* tid, int threads) {
  stop = 1;
  for (int t = 0; t < threads; t++) pthread_join(tid[t], NULL);
}

/* One fresh process of the start-up mode: its threads start using the heap
 * while it forks at once, twice. */
static int start_up_trial(int trial, int threads, long limit_ms) {
  pthread_t tid[64];
  if (!start_threads(tid, threads)) return 3;
  int result = 0;
  uint64_t s = (uint64_t)trial + 1;
  atomic_store(&gate, 1);
  for (int c = 0; c < 2; c++) {
    /* The first fork within microseconds of the gate, as the threads race
     * through the start-up; the second a little later. */
    for (volatile uint64_t spin = next_random(&s) % (c == 0 ? 4000 : 40000); spin > 0; spin--) {
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      child_watch_die_with_parent(parent);
      uint64_t cs = 0x2545f4914f6cdd1dull + (uint64_t)trial;
      _exit(churn(&cs, 300, 16) == 0 ? 0 : 2);
    }
    int status = child_wait(pid, limit_ms);
    if (status == child_watch_stuck) result = 100;
    else if (status != 0 && result == 0) result = 1;
  }
  stop_threads(tid, threads);
  return result != 0 ? result : thread_fault ? 2 : 0;
}

/* Forks child c, which lives as its mode says and dies with this process,
 * and waits for it: a start-up trial gets three times a child's time, as it
 * forks trials of its own. Returns child_wait's status, or -1 when the fork
 * failed. */
static int run_child(pid_t self, int c, int threads, long limit_ms) {
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return -1;
  }
  if (pid == 0) {
    child_watch_die_with_parent(self);
    _exit(mode == start_up ? start_up_trial(c, threads, limit_ms) : child_life(c, limit_ms));
  }
  return child_wait(pid, mode == start_up ? 3 * limit_ms : limit_ms);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fork_children by-name|malloc|start-up [children] [threads] [ms per child]\n");
    return 3;
  }
  if (strcmp(argv[1], "by-name") == 0) {
    mode = by_name;
  } else if (strcmp(argv[1], "malloc") == 0) {
    mode = by_malloc;
  } else if (strcmp(argv[1], "start-up") == 0) {
    mode = start_up;
  } else if (strcmp(argv[1], "mspace") == 0) {
    mode = by_mspace;
    shared_heap = create_mspace(0, 1);
    if (shared_heap == NULL) return 3;
  } else {
    fprintf(stderr, "fork_children: unknown mode %s\n", argv[1]);
    return 3;
  }
  int children = argc > 2 ? atoi(argv[2]) : 40;
  int threads = argc > 3 ? atoi(argv[3]) : 6;
  long limit_ms = argc > 4 ? atol(argv[4]) : 20000;
  if (threads > 64) threads = 64;
  if (mode == by_malloc) {
    /* The malloc mode means nothing unless malloc is the replacement's. */
    Dl_info where;
    if (dladdr((void*)malloc, &where) == 0 || where.dli_fname == NULL ||
        strstr(where.dli_fname, "komalloc-malloc") == NULL) {
      fprintf(stderr, "fork_children: malloc is not the replacement's (preload libkomalloc-malloc.so)\n");
      return 3;
    }
  }

  int hung = 0, failed = 0;
  pid_t self = getpid();
  struct timespec pause = {0, 2000000};
  if (mode == start_up) {
    /* This process never calls the heap: each trial starts it afresh. */
    for (int c = 0; c < children; c++) {
      int status = run_child(self, c, threads, limit_ms);
      if (status < 0) return 3;
      if (status == child_watch_stuck || status == 100)
        hung++;
      else if (status != 0)
        failed++;
    }
  } else {
    pthread_t tid[64];
    if (!start_threads(tid, threads)) return 3;
    nanosleep(&pause, NULL);
    for (int c = 0; c < children; c++) {
      int status = run_child(self, c, threads, limit_ms);
      if (status < 0) return 3;
      if (status == child_watch_stuck)
        hung++;
      else if (status != 0)
        failed++;
      nanosleep(&pause, NULL);
    }
    stop_threads(tid, threads);
  }
  printf("%s: children %d, threads %d: %d stuck, %d failed; threads %s\n", argv[1], children, threads, hung,
         failed, thread_fault ? "found a damaged block" : "sound");
  return hung == 0 && failed == 0 && !thread_fault ? 0 : 1;
}
