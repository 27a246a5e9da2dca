/* A plain C program using the library: it must link and run with no C++
 * runtime. It touches every family that is exported so far. */
#include "komalloc.h"
#include "mspace.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char* blocks[256];
  for (int i = 0; i < 256; i++) {
    blocks[i] = komalloc((size_t)i * 13);
    if (blocks[i] == NULL) return 1;
    memset(blocks[i], i, (size_t)i * 13);
  }
  for (int i = 0; i < 256; i++) {
    for (size_t j = 0; j < (size_t)i * 13; j++)
      if ((unsigned char)blocks[i][j] != (unsigned char)i) return 2;
    kofree(blocks[i]);
  }
  komalloc_trim(0);

  mspace m = create_mspace(0, 1);
  if (m == NULL) return 3;
  void* p = mspace_malloc(m, 1000);
  if (p == NULL) return 4;
  memset(p, 7, 1000);
  mspace_free(m, p);
  if (destroy_mspace(m) == 0) return 5;
  puts("ok");
  return 0;
}
