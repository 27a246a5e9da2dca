// Runs a piece of a test in a child process of its own: a fresh copy of
// the global heap, limits that end with the child, and failures that cannot
// take the test process down. The child reports through its output and its
// exit status.
#pragma once

#include <functional>
#include <string>

namespace ko::test {

struct child_outcome {
  bool passed;         // exited with status 0
  std::string output;  // all it wrote to standard output and error, and the signal that killed it
};

// Forks, runs body in the child (which exits 0 when body returns), and
// waits for it. body may write to data_fd for the parent to read back into
// *data (at most data_size bytes).
child_outcome run_in_child(const std::function<void(int data_fd)>& body, void* data = nullptr, size_t data_size = 0);

// Prints the message and ends the child with status 1.
[[noreturn]] void child_fails(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ko::test
