// The one mark of an exported function: C linkage and default visibility.
// Everything else in the library is hidden (-fvisibility=hidden), so the
// dynamic symbol table holds the exported families and nothing more, and
// calls inside the library never go through the PLT.
#pragma once

#define KO_EXPORT extern "C" __attribute__((visibility("default")))
