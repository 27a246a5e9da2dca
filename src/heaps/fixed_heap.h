// A heap of fixed extent on memory the library set aside itself, for the
// malloc replacement's arenas.
#pragma once

#include "core/heap_model.h"

namespace ko {

// A locked heap on [base, base + length), which the caller mapped and which
// the heap owns from now on. It never grows beyond it and never maps a
// chunk of its own, so that every block it hands out lies inside it; it
// never gives the memory back to the system either (a free segment or a
// trimmed top would leave a hole in the caller's reservation). A fork holds
// its lock, as it holds every locked heap's.
heap_state* make_fixed_heap(char* base, size_t length);

}  // namespace ko
