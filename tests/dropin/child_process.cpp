/*
 * Spawns a program with the library preloaded, waits for it to end, and turns what it printed into
 * strings and parsed reports. The child's two output streams go to temporary files, which are read
 * back only after the child has ended. The parsers work on the returned text alone: both split it
 * into lines, look for a header line and hand what follows to one shared line reader.
 */
#include "child_process.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ko::dropin_test {

namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  // The child wrote through duplicates of this descriptor, which share its file offset, so reading
  // must first go back from the end of the output.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// An unnamed temporary file for one of the child's outputs.
int scratch_file() {
  char name[] = "/tmp/komalloc-probe-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) abort();
  // The file lives on through its descriptor, so nothing is left in /tmp once the last one is
  // closed.
  unlink(name);
  return fd;
}

}  // namespace

child_result run_probe(const std::string& command, const std::vector<std::string>& environment) {
  return run_preloaded(KO_PROBE_PATH, {command}, environment);
}

child_result run_preloaded(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  // The child starts from this process's environment less anything that
  // would tune it, then gets the preload and the test's variables.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("KOMALLOC_", 0) != 0 && std::string(*e).rfind("LD_PRELOAD=", 0) != 0)
      env.push_back(*e);
  env.push_back(std::string("LD_PRELOAD=") + KO_MALLOC_LIB_PATH);
  env.insert(env.end(), environment.begin(), environment.end());
  // These pointers lead into the strings of env, which must not grow or change from here until the
  // spawn.
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = path;
  std::vector<std::string> args = arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Files, unlike pipes, cannot fill up and block a child that nobody reads from until it has
  // ended.
  int out = scratch_file(), err = scratch_file();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid;
  child_result r;
  // If the spawn fails, the result keeps exit code -1 and signal 0, with both outputs empty.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line, but an empty line in between is kept: "a\n\nb\n" gives
  // "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Adds a line to a report: a setting or a figure; other lines are left out.
void read_report_line(statistics_report& r, const std::string& line) {
  if (starts_with(line, "  ")) {
    size_t eq = line.find('=');
    // For "  KOMALLOC_STATS=1", eq is 16, so the name is the 14 characters from position 2.
    if (eq != std::string::npos) r.settings[line.substr(2, eq - 2)] = line.substr(eq + 1);
    return;
  }
  size_t eq = line.find(" = ");
  if (eq == std::string::npos) return;
  std::string name = line.substr(0, eq);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // stoull skips the padding before the number, but throws if no number follows.
  r.figures[name] = std::stoull(line.substr(eq + 3));
}

}  // namespace

std::vector<statistics_report> reports_in(const std::string& text) {
  std::vector<statistics_report> reports;
  for (const std::string& line : lines_of(text)) {
    if (starts_with(line, "komalloc ") && line.find(" statistics, pid ") != std::string::npos) {
      reports.push_back({line, {}, {}});
    } else if (!reports.empty()) {
      read_report_line(reports.back(), line);
    }
  }
  return reports;
}

statistics_report start_up_settings_in(const std::string& text) {
  statistics_report r;
  for (const std::string& line : lines_of(text)) {
    if (starts_with(line, "komalloc ") && line.find(" settings, pid ") != std::string::npos) {
      r.first_line = line;
    } else if (!r.first_line.empty() && starts_with(line, "  ")) {
      read_report_line(r, line);
    } else if (!r.first_line.empty()) {
      // The first unindented line after the header ends the settings, so a statistics report
      // printed later cannot overwrite them.
      break;
    }
  }
  return r;
}

}  // namespace ko::dropin_test
