// An address space limit (RLIMIT_AS) for a child process that is to run out
// of memory: what the process holds now and some room more.
#pragma once

#include <cstddef>

namespace ko::test {

// Limits the address space to what the process maps now and room bytes
// more, for good; false when that could not be read or set.
bool limit_address_space(size_t room);

}  // namespace ko::test
