/* Built against the library as users get it: every family's header is
 * found, the blocks it hands out hold what was written into them, and the
 * library it runs on is the version of the header. Prints "ok VERSION". */
#include <komalloc.h>
#include <mspace.h>
#include <orvik_cont.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  char* s = komalloc(64);
  if (s == NULL) return 1;
  strcpy(s, "installed");
  s = korealloc(s, 100000);
  if (s == NULL || strcmp(s, "installed") != 0) return 2;
  kofree(s);

  mspace arena = create_mspace(0, 0);
  if (arena == NULL) return 3;
  for (int i = 0; i < 1000; i++)
    if (mspace_malloc(arena, 100) == NULL) return 4;
  if (destroy_mspace(arena) == 0) return 5;
  if (strcmp(komalloc_version(), KOMALLOC_VERSION) != 0) return 6;
  printf("ok %s\n", komalloc_version());
  return 0;
}
