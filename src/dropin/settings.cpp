// Tuning from the environment, read once when the library is loaded, the
// settings in effect printed at start-up on request, and the statistics
// report at exit.
//
// Allocations made before the library's start-up code runs (by the C
// library and the libraries loaded before it) are served with the
// defaults; the settings hold from then on. A value that cannot be used
// gets one line on standard error and the default stays: a mistyped
// variable must never stop a program.
#include "core/export.h"
#include "dropin/arenas.h"
#include "dropin/dropin.h"
#include "dropin/purge.h"

#include "core/platform.h"
#include "core/text_line.h"
#include "heaps/tuning.h"

#include <unistd.h>

namespace ko::dropin {

namespace {

bool report_at_exit = false;
bool print_at_start = false;
// The cache switches as the environment had them at start-up; the cache
// reads them itself when the first thread needs it, by the same rule.
bool thread_cache_on = true;
bool medium_cache_on = true;
// Where the report at exit may go: the file that standard error names at
// start-up, and only that file. Standard error itself is written while it
// still names it; a close-on-exec copy of it is kept for the programs that
// close or redirect standard error before they exit. A program may also
// close every descriptor above 2 and open files of its own, which then get
// the copy's number: so the copy, too, is written only while it still names
// the file it was taken from, and a program's own file is never written.
bool report_file_known = false;
file_identity report_file;
int report_copy = -1;

bool names_report_file(int fd) {
  file_identity now;
  return fd >= 0 && os_file_identity(fd, &now) && now == report_file;
}

// A byte count: decimal digits, then optionally k, m or g (either case) for
// KiB, MiB or GiB. False for anything else, or a count beyond 64 bits.
bool parse_byte_count(const char* s, size_t* out) {
  if (*s < '0' || *s > '9') return false;
  size_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, size_t(*s - '0'), &v)) return false;
  unsigned shift = 0;
  switch (*s) {
    case 'k': case 'K': shift = 10; ++s; break;
    case 'm': case 'M': shift = 20; ++s; break;
    case 'g': case 'G': shift = 30; ++s; break;
    default: break;
  }
  if (*s != '\0' || v > (~size_t(0) >> shift)) return false;
  *out = v << shift;
  return true;
}

// Each setting applies its variable's value and returns null, or says what
// is wrong with it.
const char* set_parameter(int number, const char* value) {
  size_t v;
  if (!parse_byte_count(value, &v)) return "is not a byte count (digits, then k, m or g)";
  if (change_param(number, v) == 0) return "is not a power of two of at least the page size";
  return nullptr;
}

// A threshold set by the program stays where it is put.
const char* set_threshold(int number, const char* value) {
  const char* problem = set_parameter(number, value);
  if (problem == nullptr) keep_thresholds_fixed();
  return problem;
}

const char* set_trim_threshold(const char* value) { return set_threshold(KO_M_TRIM_THRESHOLD, value); }
const char* set_map_threshold(const char* value) { return set_threshold(KO_M_MMAP_THRESHOLD, value); }
const char* set_granularity(const char* value) { return set_parameter(KO_M_GRANULARITY, value); }

// A switch: 0 or 1. False for anything else.
bool parse_switch(const char* s, bool* out) {
  if ((s[0] != '0' && s[0] != '1') || s[1] != '\0') return false;
  *out = s[0] == '1';
  return true;
}

const char* set_report_at_exit(const char* value) {
  return parse_switch(value, &report_at_exit) ? nullptr : "is not 0 or 1";
}

const char* set_print_at_start(const char* value) {
  return parse_switch(value, &print_at_start) ? nullptr : "is not 0 or 1";
}

// A switch read where it acts, possibly before this code runs:
// KOMALLOC_THREAD_CACHE by the thread cache when the first thread needs it.
// Here it is only checked, so that a malformed value is reported too.
// (KOMALLOC_USE_BREAK is read, and a malformed value reported, by the
// engine's start-up, in both libraries.)
const char* check_switch(const char* value) {
  bool on;
  return parse_switch(value, &on) ? nullptr : "is not 0 or 1";
}

// How each setting stands now, written as its variable would set it: a
// byte count with the largest of k, m and g that divides it, a switch as 0
// or 1.
void show_byte_count(text_line& line, size_t v) {
  static constexpr struct {
    unsigned shift;
    const char* unit;
  } units[] = {{30, "g"}, {20, "m"}, {10, "k"}};
  for (const auto& u : units) {
    if (v != 0 && (v & ((size_t(1) << u.shift) - 1)) == 0) {
      line.add(v >> u.shift).add(u.unit);
      return;
    }
  }
  line.add(v);
}
void show_switch(text_line& line, bool on) { line.add(on ? "1" : "0"); }

void show_thresholds_rule(text_line& line) {
  if (thresholds_follow_mapped_blocks()) line.add(" (follows the mapped blocks freed)");
}
void show_trim_threshold(text_line& line) {
  show_byte_count(line, current_trim_threshold());
  show_thresholds_rule(line);
}
void show_map_threshold(text_line& line) {
  show_byte_count(line, current_map_threshold());
  show_thresholds_rule(line);
}
void show_granularity(text_line& line) { show_byte_count(line, current_granularity()); }
void show_report_at_exit(text_line& line) { show_switch(line, report_at_exit); }
void show_print_at_start(text_line& line) { show_switch(line, print_at_start); }
void show_thread_cache(text_line& line) { show_switch(line, thread_cache_on); }
void show_medium_cache(text_line& line) { show_switch(line, thread_cache_on && medium_cache_on); }
void show_use_break(text_line& line) { show_switch(line, may_use_break()); }
void show_purge_delay(text_line& line) {
  uint64_t ms = purge_delay();
  line.add(static_cast<size_t>(ms));
  if (ms == 0) line.add(" (off)");
}
// Read where the arenas are set up, once a third thread needs one: as the
// environment has it, and the number of heaps in use now.
void show_arenas(text_line& line) {
  const char* value = os_environment("KOMALLOC_ARENAS");
  line.add(value != nullptr ? value : "(default)", 40).add(" (heaps in use: ").add(heap_count()).add(")");
}

// A setting: its variable, what applies its value (none for a variable
// read and checked where it acts) and what shows the value in effect (none
// for one whose value is shown as the environment gives it).
struct setting {
  const char* name;
  const char* (*apply)(const char* value);
  void (*show)(text_line& line) = nullptr;
};

constexpr setting settings[] = {
    {"KOMALLOC_TRIM_THRESHOLD", set_trim_threshold, show_trim_threshold},
    {"KOMALLOC_MMAP_THRESHOLD", set_map_threshold, show_map_threshold},
    {"KOMALLOC_GRANULARITY", set_granularity, show_granularity},
    {"KOMALLOC_STATS", set_report_at_exit, show_report_at_exit},
    {"KOMALLOC_VERBOSE", set_print_at_start, show_print_at_start},
    {"KOMALLOC_THREAD_CACHE", check_switch, show_thread_cache},
    {"KOMALLOC_MEDIUM_CACHE", check_switch, show_medium_cache},
    {"KOMALLOC_PURGE_DELAY", set_purge_delay_setting, show_purge_delay},
    {"KOMALLOC_USE_BREAK", nullptr, show_use_break},
    {"KOMALLOC_ARENAS", nullptr, show_arenas},
};

// A switch of the cache, by the cache's own rule: on unless exactly "0".
KO_COMMON_PATH bool cache_switch(const char* name) {
  const char* v = os_environment(name);
  return !(v != nullptr && v[0] == '0' && v[1] == '\0');
}

[[gnu::constructor]] void read_settings() {
  set_up_heap_policy();
  for (const setting& s : settings) {
    const char* value = os_environment(s.name);
    if (value == nullptr || s.apply == nullptr) continue;
    if (const char* problem = s.apply(value)) warn_setting(s.name, value, problem);
  }
  thread_cache_on = cache_switch("KOMALLOC_THREAD_CACHE");
  medium_cache_on = cache_switch("KOMALLOC_MEDIUM_CACHE");
  // Written while standard error is open, which it is unless the program
  // was started with it closed.
  file_identity start_file;
  if (print_at_start && os_file_identity(STDERR_FILENO, &start_file)) {
    print_process_line(STDERR_FILENO, "settings");
    print_settings(STDERR_FILENO);
  }
  if (report_at_exit && os_file_identity(STDERR_FILENO, &report_file)) {
    report_file_known = true;
    report_copy = os_copy_descriptor(STDERR_FILENO, 3);
  }
}

[[gnu::destructor]] void report_statistics_at_exit() {
  if (!report_file_known) return;
  if (names_report_file(STDERR_FILENO))
    print_statistics(STDERR_FILENO);
  else if (names_report_file(report_copy))
    print_statistics(report_copy);
}

}  // namespace

void print_process_line(int fd, const char* what) {
  text_line line;
  line.add("komalloc ").add(KOMALLOC_VERSION).add(" ").add(what).add(", pid ");
  line.add(static_cast<size_t>(os_process_id())).add(" (").add(os_program_name()).add(")").write_out(fd);
}

void print_settings(int fd) {
  text_line line;
  for (const setting& s : settings) {
    line.add("  ").add(s.name).add("=");
    if (s.show != nullptr) {
      s.show(line);
    } else if (const char* value = os_environment(s.name)) {
      line.add(value, 40);
    } else {
      line.add("(default)");
    }
    line.write_out(fd);
  }
}

}  // namespace ko::dropin
