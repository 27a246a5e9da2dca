// The heap model: the records every part of the allocator works on, and the
// small operations they all share, by concern:
//
//   core/chunk_format.h  how a chunk is laid out and its header packed, the
//                        mapped layout and a closed segment's record
//   core/heap_state.h    the records of a heap and its parameters, the
//                        globals, the footprint bookkeeping
//   core/checks.h        the integrity checks
//   core/bins.h          small and tree bins, the spare and the top
//   core/segments.h      segments
//   core/locks.h         start-up of the parameters, and the locks
#pragma once

#include "core/bins.h"
#include "core/checks.h"
#include "core/chunk_format.h"
#include "core/heap_state.h"
#include "core/locks.h"
#include "core/segments.h"
