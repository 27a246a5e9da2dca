// The marks the library's functions carry.
#pragma once

// The one mark of an exported function: C linkage and default visibility.
// Everything else in the library is hidden (-fvisibility=hidden), so the
// dynamic symbol table holds the exported families and nothing more, and
// calls inside the library never go through the PLT.
#define KO_EXPORT extern "C" __attribute__((visibility("default")))

// The mark of an out-of-line function that nearly every program runs: the
// set-up, and the paths of malloc, free, realloc and new that leave the
// thread cache. The linker places these together at the start of the text
// (the libraries align their segments to 64 KiB), so that a small program
// faults in one 64 KiB window of the library's code, the kernel mapping the
// pages around each fault, rather than every page of it. The mark only
// places the function: it changes nothing in how it is compiled.
#define KO_COMMON_PATH __attribute__((section(".text.hot.komalloc")))
