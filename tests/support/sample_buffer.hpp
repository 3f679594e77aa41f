#pragma once
// What tests need of a SampleBuffer beyond the program's own calls: all of it at once, its lock held
// from outside (to show that try_append never waits), and how far its spill to the file has got.
#include <cstddef>
#include <mutex>
#include <vector>

#include "capture/sample_buffer.hpp"

namespace quillmar::test {

// Every sample; empty when the temporary file cannot be read back.
std::vector<float> samples_of(const SampleBuffer& buffer);

class SampleBufferProbe {
 public:
  static std::unique_lock<std::mutex> hold_lock(SampleBuffer& buffer) { return std::unique_lock(buffer.mutex_); }
  // Samples that live in the temporary file (the rest is in memory).
  static size_t on_file(const SampleBuffer& buffer) {
    std::lock_guard lock(buffer.mutex_);
    return buffer.on_file_;
  }
  // Full chunks still waiting for the writer.
  static size_t pending_chunks(const SampleBuffer& buffer) {
    std::lock_guard lock(buffer.mutex_);
    return buffer.full_.size();
  }
};

}  // namespace quillmar::test
