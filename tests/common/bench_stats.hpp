#pragma once
// Shared by the benchmarks: rounds of a measurement, their minimum and median, and one plain line
// per figure next to its goal (no terminal colour codes, so the output reads the same in a log).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quillmar::bench {

struct Rounds {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double min() const { return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end()); }
  double median() const {
    if (values.empty()) return 0.0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
};

// "figure: min 1.234, median 1.300 unit (n rounds)   goal: ..."
inline void print_figure(const std::string& name, const Rounds& r, const char* unit, const std::string& goal) {
  std::printf("FIGURE %-44s min %10.4f  median %10.4f %-4s (%zu rounds)   goal: %s\n", name.c_str(), r.min(),
              r.median(), unit, r.values.size(), goal.c_str());
  std::fflush(stdout);
}

// A single measured value (a figure that is one reading, not rounds).
inline void print_value(const std::string& name, double v, const char* unit, const std::string& goal) {
  std::printf("FIGURE %-44s %10.4f %-4s   goal: %s\n", name.c_str(), v, unit, goal.c_str());
  std::fflush(stdout);
}

inline void print_note(const std::string& text) {
  std::printf("NOTE   %s\n", text.c_str());
  std::fflush(stdout);
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Resets the high-water mark of the resident set (Linux 4.0+), so a phase's peak can be read alone.
inline bool reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace quillmar::bench
