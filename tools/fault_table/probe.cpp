// The probe library's one addition to the engine: the address of the global
// heap, so that the fault table can hand it to the checker without naming
// the engine's data from the executable (which would move it there).
#include "core/heap_model.h"

ko::heap_state* probe_global_heap() { return &ko::_gm_; }
