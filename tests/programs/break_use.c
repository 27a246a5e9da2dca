/* Whether the global heap moves the program break, against the shared
 * library as users get it. Built without the process's malloc, it leaves
 * the break alone unless told otherwise (KOMALLOC_USE_BREAK=1, or the
 * tuning call).
 *
 *   break_use moves|stays [tuned]    tuned: komallopt(KO_M_USE_BREAK, 1) first
 *
 * The exit status is 0 when the break did what the first argument says. */
#define _GNU_SOURCE
#include "komalloc.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { blocks = 4000 };

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int expect_moves = strcmp(argv[1], "moves") == 0;
  /* Start the heap first: start-up may make the C library allocate (it
   * registers fork handlers), and its malloc may move the break. */
  kofree(komalloc(16));
  if (argc > 2 && strcmp(argv[2], "tuned") == 0 && komallopt(KO_M_USE_BREAK, 1) != 1) return 3;

  static void* held[blocks];
  char* before = sbrk(0);
  for (int i = 0; i < blocks; i++)
    if ((held[i] = komalloc(1000)) == NULL) return 4;
  char* after = sbrk(0);
  for (int i = 0; i < blocks; i++) kofree(held[i]);

  int moved = after != before;
  printf("the break %s (by %td bytes) while the global heap took %zu bytes\n", moved ? "moved" : "stayed",
         after - before, komalloc_max_footprint());
  return moved == expect_moves ? 0 : 1;
}
