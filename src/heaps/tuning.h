// The one rule by which every door (the mallopt functions of each family,
// and the drop-in layer's start-up settings) changes the global parameters.
#pragma once

#include <cstddef>

namespace ko {

// Sets parameter number (KO_M_TRIM_THRESHOLD, KO_M_GRANULARITY,
// KO_M_MMAP_THRESHOLD) to value. 1 when set; 0 for an unknown number or a
// granularity that is not a power of two of at least the page size.
int change_param(int number, size_t value);

}  // namespace ko
