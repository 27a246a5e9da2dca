/* Prints the file name of the object that provides this program's malloc
 * and free, after a round of allocations through them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* provider(void* function) {
  Dl_info info;
  if (dladdr(function, &info) == 0 || info.dli_fname == NULL) return "?";
  return info.dli_fname;
}

int main(void) {
  char* blocks[100];
  for (int i = 0; i < 100; i++) {
    blocks[i] = malloc((size_t)i * 1000 + 1);
    if (blocks[i] == NULL) return 1;
    memset(blocks[i], i, (size_t)i * 1000 + 1);
  }
  for (int i = 0; i < 100; i++) free(blocks[i]);
  printf("malloc %s\nfree %s\n", provider((void*)&malloc), provider((void*)&free));
  return 0;
}
