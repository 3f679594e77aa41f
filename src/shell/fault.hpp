#pragma once
// Internal faults (a broken lock, an exception escaping a command or handler).
#include <string_view>

namespace quillmar {

// On the event-loop thread an internal fault ends the process: writes the report to the
// standard error stream and exits with status 101.
[[noreturn]] void end_process(std::string_view report);

}  // namespace quillmar
