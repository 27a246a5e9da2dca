#include "support/test_heap.h"
