#pragma once
// A growable list of 32-bit float samples behind one mutex, shared between the audio thread that
// fills it and the recorder that reads it.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <vector>

namespace quillmar {

class SampleBuffer {
 public:
  // 2 GiB of samples: about 3 h 6 min of 48 kHz stereo, 6 h 12 min of 48 kHz mono. Beyond it
  // samples are dropped and counted, so a recording that runs on for days neither exhausts memory
  // nor outgrows the 4 GiB size fields of the WAV file.
  static constexpr size_t kMaxSamples = size_t{1} << 29;

  explicit SampleBuffer(size_t max_samples = kMaxSamples) : max_samples_(max_samples) {}

  // Waits for the lock.
  void append(std::span<const float> chunk) {
    std::lock_guard lock(mutex_);
    append_locked(chunk);
  }

  // Never waits: false (chunk dropped) when the lock is held elsewhere.
  bool try_append(std::span<const float> chunk) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    append_locked(chunk);
    return true;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

  // Samples refused at the size limit or for want of memory.
  size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  std::vector<float> copy() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

  // Moves the samples out; for a reader that is the last one, so nothing needs copying.
  std::vector<float> take() {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    out.swap(samples_);
    return out;
  }

  // For callers that must hold the lock themselves (and for tests of a held lock).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

 private:
  void append_locked(std::span<const float> chunk) {
    const size_t room = max_samples_ - std::min(max_samples_, samples_.size());
    const size_t n = std::min(room, chunk.size());
    dropped_ += chunk.size() - n;
    if (n == 0) return;
    try {
      if (samples_.size() + n > samples_.capacity())
        samples_.reserve(std::min(max_samples_, std::max(samples_.size() + n, samples_.capacity() * 2)));
      samples_.insert(samples_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    } catch (const std::bad_alloc&) {
      dropped_ += n;
    }
  }

  mutable std::mutex mutex_;
  std::vector<float> samples_;
  size_t max_samples_;
  size_t dropped_ = 0;
};

}  // namespace quillmar
