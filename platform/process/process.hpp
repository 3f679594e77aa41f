#pragma once
// Running system programs by name (looked up on PATH), with arguments passed as a vector:
// no shell ever sees them.
#include <optional>
#include <string>
#include <vector>

namespace quillmar::platform::process {

struct Output {
  // Exit status when the program exited normally; empty when a signal ended it.
  std::optional<int> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return exit_code && *exit_code == 0; }
};

struct SpawnError {
  int error_number = 0;  // errno of the failed start, ENOENT for a missing program
  std::string message;   // the system's text for it
};

struct RunResult {
  std::optional<Output> output;  // set when the program ran
  SpawnError error;              // set when it could not be started
  bool ok() const { return output.has_value(); }
};

// Runs the program, waits for it and collects both output streams. Standard input is /dev/null.
RunResult run(const std::string& program, const std::vector<std::string>& args);

// Starts the program without waiting for it; a background thread reaps it when it ends.
// Returns the error when it could not be started.
std::optional<SpawnError> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Hands one target (a URL or an absolute path) to xdg-open, detached as spawn_detached. An empty
// target or one that begins with "-" is refused without starting anything: xdg-open would read it
// as an option.
std::optional<SpawnError> open_with_default_app(const std::string& target);

}  // namespace quillmar::platform::process
