// Shared helpers of the white-box tests.
#pragma once

#include "core/heap_model.h"
#include "core/platform_hooks.h"

#include "komalloc.h"
#include "mspace.h"

namespace ko::test {

inline heap_state* global_heap() { return &_gm_; }

}  // namespace ko::test
