/* Children of a busy process, against the shared library as users get it.
 * Several threads allocate, fill, check and free blocks on the global heap
 * while the main thread forks again and again; every child allocates and
 * checks blocks of its own, gives memory back and exits. A child that has
 * not exited within its time is killed and counted as hung, so the program
 * itself never hangs.
 *
 *   fork_children [children] [threads] [milliseconds per child]
 *
 * Prints what it saw; the exit status is 0 only when every child exited
 * cleanly in time. */
#define _GNU_SOURCE
#include "komalloc.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile int stop;
static volatile int thread_fault;

static uint64_t next_random(uint64_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

/* Most blocks are small; now and then one is large enough for a mapping of
 * its own, and now and then the heap is trimmed, so that forks also land
 * while the heap maps, unmaps or moves the break. */
static size_t pick_size(uint64_t* s) {
  uint64_t r = next_random(s);
  if ((r & 255) == 0) return 300000 + (size_t)(r >> 40) % 100000;
  return 16 + (size_t)(r >> 20) % 8192;
}

/* Allocates, fills, checks and frees n blocks; 0 when every block came back
 * whole. */
static int churn(uint64_t* s, int n, int live_slots) {
  void* live[64];
  size_t len[64];
  unsigned char tag[64];
  memset(live, 0, sizeof live);
  if (live_slots > 64) live_slots = 64;
  for (int i = 0; i < n; i++) {
    int k = (int)(next_random(s) % (uint64_t)live_slots);
    if (live[k] != NULL) {
      const unsigned char* p = live[k];
      for (size_t j = 0; j < len[k]; j += 61)
        if (p[j] != tag[k]) return 1;
      kofree(live[k]);
      live[k] = NULL;
    }
    len[k] = pick_size(s);
    live[k] = komalloc(len[k]);
    if (live[k] == NULL) return 2;
    tag[k] = (unsigned char)next_random(s);
    memset(live[k], tag[k], len[k]);
    if ((next_random(s) & 1023) == 0) komalloc_trim(0);
  }
  for (int k = 0; k < live_slots; k++) kofree(live[k]);
  return 0;
}

static void* worker(void* arg) {
  uint64_t s = 0x9e3779b97f4a7c15ull * ((uintptr_t)arg + 1);
  while (!stop)
    if (churn(&s, 2000, 32) != 0) thread_fault = 1;
  return NULL;
}

static long elapsed_ms(const struct timespec* since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

int main(int argc, char** argv) {
  int children = argc > 1 ? atoi(argv[1]) : 40;
  int threads = argc > 2 ? atoi(argv[2]) : 6;
  long limit_ms = argc > 3 ? atol(argv[3]) : 2000;
  if (threads > 64) threads = 64;

  pthread_t tid[64];
  for (int t = 0; t < threads; t++) pthread_create(&tid[t], NULL, worker, (void*)(uintptr_t)t);
  struct timespec pause = {0, 2000000};
  nanosleep(&pause, NULL);

  int hung = 0, failed = 0;
  for (int c = 0; c < children; c++) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 3;
    }
    if (pid == 0) {
      uint64_t s = 0x2545f4914f6cdd1dull + (uint64_t)c;
      _exit(churn(&s, 3000, 48) == 0 ? 0 : 2);
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && elapsed_ms(&start) < limit_ms) {
      struct timespec tick = {0, 1000000};
      nanosleep(&tick, NULL);
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      hung++;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed++;
    }
    nanosleep(&pause, NULL);
  }
  stop = 1;
  for (int t = 0; t < threads; t++) pthread_join(tid[t], NULL);
  printf("children %d, threads %d: %d hung, %d failed; threads %s\n", children, threads, hung, failed,
         thread_fault ? "found a damaged block" : "sound");
  return hung == 0 && failed == 0 && !thread_fault ? 0 : 1;
}
