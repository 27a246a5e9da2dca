// Runs a program (the probe program, probe.c, by default) with the drop-in
// library preloaded and with extra environment variables, and collects
// what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

namespace ko::dropin_test {

struct child_result {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  std::string out;
  std::string err;
};

child_result run_probe(const std::string& command, const std::vector<std::string>& environment = {});
child_result run_preloaded(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment = {});

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace ko::dropin_test
