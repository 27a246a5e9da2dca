// Runs a program (the probe program, probe.c, by default) with the drop-in
// library preloaded and with extra environment variables, and collects
// what it printed and how it ended.
#pragma once

#include <map>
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

// A statistics report of the drop-in library, as read back from its text:
// its first line, its settings ("  NAME=value": NAME to value) and its
// figures ("in use bytes     =        320": "in use bytes" to 320).
struct statistics_report {
  std::string first_line;
  std::map<std::string, std::string> settings;
  std::map<std::string, size_t> figures;
};
// Every report in a text, in order: each begins at a line "komalloc
// VERSION statistics, pid ..."; lines before the first belong to none.
std::vector<statistics_report> reports_in(const std::string& text);
// The settings lines that follow the first line printed at start-up
// ("komalloc VERSION settings, pid ..."), parsed as a report's are.
statistics_report start_up_settings_in(const std::string& text);

}  // namespace ko::dropin_test
