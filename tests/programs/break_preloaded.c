/* A program that knows nothing of komalloc and only calls malloc, run with
 * the replacement library preloaded: komalloc is then the process's malloc
 * and its global heap grows the program break, unless told otherwise
 * (KOMALLOC_USE_BREAK=0).
 *
 *   break_preloaded moves|stays
 *
 * The exit status is 0 when malloc is komalloc's and the break did what the
 * argument says: the blocks lie in the break, below its new end, or, when it
 * stays, the heap grew by mappings alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { blocks = 4000 };

/* The end of the program's data: the break starts above it, every mapping
 * lies far above the break. */
extern char end[];

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int expect_moves = strcmp(argv[1], "moves") == 0;
  size_t (*footprint)(void) = (size_t(*)(void))dlsym(RTLD_DEFAULT, "komalloc_footprint");
  if (footprint == NULL) {
    fprintf(stderr, "malloc is not komalloc's: is the replacement library preloaded?\n");
    return 3;
  }
  free(malloc(16));

  static char* held[blocks];
  char* before = sbrk(0);
  size_t footprint_before = footprint();
  size_t room = mallinfo2().keepcost; /* what the top holds already */
  for (int i = 0; i < blocks; i++)
    if ((held[i] = malloc(1000)) == NULL) return 4;
  char* after = sbrk(0);
  size_t grown = footprint() - footprint_before;
  int inside = 0;
  for (int i = 0; i < blocks; i++) inside += held[i] >= end && held[i] + 1000 <= after;
  for (int i = 0; i < blocks; i++) free(held[i]);

  printf("the break moved by %td bytes, the heap grew by %zu bytes, %d of %d blocks in the break\n",
         after - before, grown, inside, blocks);
  if (grown + room < (size_t)blocks * 1000) return 5;
  if (expect_moves) return inside == blocks ? 0 : 1;
  return after == before && inside == 0 ? 0 : 1;
}
