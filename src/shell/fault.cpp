/*
 * Writes the report line to stderr and flushes it before _Exit(101), which skips destructors and
 * stream flushing.
 */
#include "shell/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillmar {

void end_process(std::string_view report) {
  std::string line(report);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace quillmar
