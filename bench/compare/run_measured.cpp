// ko_compare_run RESULT PRELOAD COMMAND [ARGS...]: runs COMMAND with the
// library PRELOAD preloaded ("-": none) and writes to the file RESULT one line, "status wall_ns peak_kib": the exit code (or minus
// the signal that ended it), the wall time from fork to exit, and the peak
// resident memory of the largest process in its tree.
//
// The command is forked from this small process rather than from the
// driver, because a process's peak resident size starts with that of the
// process it was forked from: started straight from the Python driver, every
// workload would show the driver's tens of MiB as its floor. The launcher
// itself runs without the preload.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ko_compare_run RESULT PRELOAD COMMAND [ARGS...]\n");
    return 2;
  }
  uint64_t start = now_ns();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (std::strcmp(argv[2], "-") != 0 && setenv("LD_PRELOAD", argv[2], 1) != 0) _exit(127);
    execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  uint64_t wall = now_ns() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%d %llu %ld\n", code, static_cast<unsigned long long>(wall), usage.ru_maxrss);
  return std::fclose(out) == 0 ? 0 : 1;
}
