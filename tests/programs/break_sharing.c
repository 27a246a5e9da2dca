/* Two allocators in one process, against the shared library as users get
 * it: one thread allocates and frees on the global heap by name, the main
 * thread on the C library's malloc, both with sizes and a live set that
 * make each grow and give back memory all the time, and both check every
 * block's contents before freeing it. Memory that either allocator gave to
 * both would show up as a changed block (or a crash).
 *
 *   break_sharing [seconds]     (KO_SOAK_SECONDS, when set, wins)
 *
 * The exit status is 0 when every block came back as it was written. */
#define _GNU_SOURCE
#include "komalloc.h"
#include "support/block_pattern.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { slots = 256 };

struct side {
  void* (*alloc)(size_t);
  void (*release)(void*);
  uint64_t seed;
  const char* name;
  double seconds;
  long rounds;
  volatile int damaged;
};

static volatile int any_damage;

static double seconds_since(const struct timespec* t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - t0->tv_sec) + (double)(now.tv_nsec - t0->tv_nsec) / 1e9;
}

static uint64_t next_random(uint64_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

/* Rounds alternate: one swells the live set to many blocks of up to 96 KiB,
 * the next drains most of it, so the heap behind it grows and gives back
 * memory over and over. Stops at the deadline or at the first damage either
 * side finds. */
static void* run(void* arg) {
  struct side* sd = arg;
  static __thread void* live[slots];
  static __thread size_t bytes[slots];
  static __thread uint64_t tags[slots];
  uint64_t s = sd->seed;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  while (!any_damage && seconds_since(&t0) < sd->seconds) {
    int swelling = (sd->rounds & 1) == 0;
    for (int step = 0; step < 4 * slots && !sd->damaged; step++) {
      int k = (int)(next_random(&s) % slots);
      if (live[k] != NULL) {
        if (!pattern_intact(live[k], bytes[k], tags[k])) {
          fprintf(stderr, "%s: a block changed under it (round %ld)\n", sd->name, sd->rounds);
          sd->damaged = any_damage = 1;
          break;
        }
        sd->release(live[k]);
        live[k] = NULL;
      }
      if (swelling || (next_random(&s) & 7) == 0) {
        bytes[k] = 1 + (size_t)(next_random(&s) % (96 * 1024));
        live[k] = sd->alloc(bytes[k]);
        if (live[k] == NULL) continue;
        tags[k] = next_random(&s);
        fill_pattern(live[k], bytes[k], tags[k]);
      }
    }
    sd->rounds++;
  }
  if (!sd->damaged)
    for (int k = 0; k < slots; k++) sd->release(live[k]);
  return NULL;
}

int main(int argc, char** argv) {
  const char* soak = getenv("KO_SOAK_SECONDS");
  double seconds = soak != NULL ? atof(soak) : argc > 1 ? atof(argv[1]) : 3;
  /* Trim often, so that the global heap gives memory back as often as it
   * takes more. */
  komallopt(KO_M_TRIM_THRESHOLD, 64 * 1024);

  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  struct side ko = {komalloc, kofree, 0x9e3779b97f4a7c15ull, "komalloc", seconds, 0, 0};
  struct side sys = {malloc, free, 0x2545f4914f6cdd1dull, "malloc", seconds, 0, 0};
  pthread_t t;
  pthread_create(&t, NULL, run, &ko);
  run(&sys);
  pthread_join(t, NULL);
  printf("%.1f s: komalloc %ld rounds%s, malloc %ld rounds%s\n", seconds_since(&t0), ko.rounds,
         ko.damaged ? " (damaged)" : "", sys.rounds, sys.damaged ? " (damaged)" : "");
  return ko.damaged || sys.damaged ? 1 : 0;
}
