#pragma once
// What tests need of a SampleBuffer beyond the program's own calls: all of it at once, and its lock
// held from outside (to show that try_append never waits).
#include <mutex>
#include <vector>

#include "process_tap/sample_buffer.hpp"

namespace quillmar::test {

// Every sample; empty when the temporary file cannot be read back.
std::vector<float> samples_of(const SampleBuffer& buffer);

class SampleBufferProbe {
 public:
  static std::unique_lock<std::mutex> hold_lock(SampleBuffer& buffer) { return std::unique_lock(buffer.mutex_); }
};

}  // namespace quillmar::test
