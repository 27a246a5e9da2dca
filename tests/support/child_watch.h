/* Bounded waits for the children of a fork test, in C and in C++.
 *
 * A child that has not exited within its time is stuck, not slow: the limit
 * is seconds where a healthy child needs milliseconds, even on a loaded
 * machine. Its stack is printed before it is killed (gdb attached in batch
 * mode, where gdb is installed; otherwise its scheduler state from /proc),
 * so that a hang is diagnosed by the run that found it. */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first call of every child: it is killed when its parent dies, so that
 * a test that fails or crashes with children out leaves none behind, spinning
 * on a lock for good. */
static inline void child_watch_die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(120);
}

/* What child_wait returns besides a child's exit status (0 to 255). */
enum { child_watch_stuck = 1000, child_watch_signalled = 1001 };

static inline long child_watch_elapsed_ms(const struct timespec* since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)(now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

/* Polls pid until it exits or limit_ms pass; 1 when it exited, with its
 * status in *status. */
static inline int child_watch_poll(pid_t pid, long limit_ms, int* status) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return 1;
    if (done < 0 || child_watch_elapsed_ms(&start) >= limit_ms) return 0;
    struct timespec tick = {0, 500000};
    nanosleep(&tick, NULL);
  }
}

/* Prints the stacks of every thread of pid, which is still running. */
static inline void child_watch_print_stacks(pid_t pid) {
  char pid_text[24];
  snprintf(pid_text, sizeof pid_text, "%d", (int)pid);
  fprintf(stderr, "child %d is stuck; its stacks:\n", (int)pid);
  fflush(stderr);
  char* argv[] = {(char*)"gdb", (char*)"-p", pid_text, (char*)"-batch", (char*)"-nx", (char*)"-ex",
                  (char*)"thread apply all bt", NULL};
  extern char** environ;
  pid_t gdb = 0;
  /* posix_spawn runs no fork handlers: safe from a process whose other
   * threads are in the middle of anything. */
  /* Its report goes to standard error, with the test's own. */
  posix_spawn_file_actions_t to_stderr;
  posix_spawn_file_actions_init(&to_stderr);
  posix_spawn_file_actions_adddup2(&to_stderr, STDERR_FILENO, STDOUT_FILENO);
  int spawned = posix_spawnp(&gdb, "gdb", &to_stderr, NULL, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&to_stderr);
  if (spawned) {
    int status = 0;
    if (!child_watch_poll(gdb, 60000, &status)) {
      kill(gdb, SIGKILL);
      waitpid(gdb, &status, 0);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  }
  /* No gdb: at least whether it spins (R) or sleeps (S), and where. */
  char path[64], line[512];
  const char* files[] = {"stat", "wchan", "syscall"};
  for (int i = 0; i < 3; i++) {
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, files[i]);
    FILE* f = fopen(path, "r");
    if (f == NULL) continue;
    if (fgets(line, sizeof line, f) != NULL) fprintf(stderr, "  %s: %s%s", files[i], line, strchr(line, '\n') ? "" : "\n");
    fclose(f);
  }
}

/* Waits up to limit_ms for pid. Returns its exit status, child_watch_signalled
 * when a signal ended it, or child_watch_stuck when it was still running:
 * then its stacks have been printed and it has been killed. */
static inline int child_wait(pid_t pid, long limit_ms) {
  int status = 0;
  if (!child_watch_poll(pid, limit_ms, &status)) {
    child_watch_print_stacks(pid);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return child_watch_stuck;
  }
  if (WIFSIGNALED(status)) return child_watch_signalled;
  return WEXITSTATUS(status);
}

#ifdef __cplusplus
}
#endif
