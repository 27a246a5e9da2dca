/* A library loaded with the test program, whose constructor runs before the
 * drop-in library's own start-up (a library the program links is
 * initialised before the one it links first). With KO_EARLY_TOP_PAD set,
 * it sets the growth unit there, as a library tuning malloc at its load
 * would. */
#include <malloc.h>
#include <stdlib.h>

static int early_result = -1;

__attribute__((constructor)) static void tune_early(void) {
  const char* pad = getenv("KO_EARLY_TOP_PAD");
  if (pad != NULL) early_result = mallopt(M_TOP_PAD, atoi(pad));
}

/* What the constructor's mallopt returned; -1 when it made none. */
int early_tuning_result(void) { return early_result; }
