#include "support/child_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace ko::test {

// Standard output and error share one pipe and data has its own, so a report cannot mix with the
// data.
child_outcome run_in_child(const std::function<void(int)>& body, void* data, size_t data_size) {
  int out[2], side[2];
  if (pipe(out) != 0 || pipe(side) != 0) abort();
  // Text still buffered at the fork would be written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(side[0]);
    dup2(out[1], 1);
    dup2(out[1], 2);
    body(side[1]);
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  // While the parent holds a write end, read never sees end of file.
  close(out[1]);
  close(side[1]);
  child_outcome o{false, ""};
  char buf[4096];
  ssize_t got;
  while ((got = read(out[0], buf, sizeof buf)) > 0) o.output.append(buf, static_cast<size_t>(got));
  // A short read counts as no data.
  if (data != nullptr && read(side[0], data, data_size) != static_cast<ssize_t>(data_size)) o.output += "(no data)";
  close(out[0]);
  close(side[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) o.output += "killed by signal " + std::to_string(WTERMSIG(status));
  o.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

void child_fails(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(nullptr);
  _exit(1);
}

}  // namespace ko::test
