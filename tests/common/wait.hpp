#pragma once
// Waiting for a condition in a test: a wait that runs out is a failure that names what it waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quillmar::test {

// Polls `done` until it holds; a failure naming `what` (the condition) when the time runs out first.
inline testing::AssertionResult wait_until(const std::string& what, const std::function<bool()>& done,
                                           std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= end)
      return testing::AssertionFailure() << "ran out of time (" << timeout.count() << " ms) waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quillmar::test
