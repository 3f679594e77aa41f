#pragma once

namespace quillmar {

// The program: configures the log, creates the shared state, builds the application and runs its
// event loop until it quits. A failure of start-up ends the process.
void run();

}  // namespace quillmar
