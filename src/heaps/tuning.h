// The one rule by which every door (the mallopt functions of each family,
// and the drop-in layer's start-up settings) changes the global parameters.
#pragma once

#include "komalloc.h"  // the parameter numbers

#include <cstddef>
#include <cstdint>

namespace ko {

// Sets parameter number (KO_M_TRIM_THRESHOLD, KO_M_GRANULARITY,
// KO_M_MMAP_THRESHOLD) to value. 1 when set; 0 for an unknown number or a
// granularity that is not a power of two of at least the page size.
int change_param(int number, size_t value);

// The mallopt doors widen their int value with its sign, so -1 stands for
// 2^64 - 1: "never" for either threshold.
inline size_t tuning_value(int value) { return static_cast<size_t>(static_cast<int64_t>(value)); }

// The usable bytes of a block of any heap: 0 for null and for a chunk that
// reads free. Reads only the block's own header, without a lock.
size_t block_usable_size(const void* mem);

}  // namespace ko
