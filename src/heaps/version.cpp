// The library's version, as a program asks for it at run time: that of the
// library it runs on, which may be newer than the header it was built with.
#include "core/export.h"

#include "komalloc.h"

KO_EXPORT const char* komalloc_version(void) { return KOMALLOC_VERSION; }
