#pragma once
// The one pass of stop over each block of the recording: mix in the system audio, limit, add to
// the level, convert to 16 bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio_processing/linear_resample.hpp"
#include "capture/sample_buffer.hpp"
#include "common/result.hpp"
#include "wav/downmix.hpp"

namespace quillmar {
class WavWriter;
}

namespace quillmar::recorder {

// The mix rule: a microphone sample plus kSystemGain x the system value of its frame, limited to
// [-kMixLimit, kMixLimit] (32-bit float arithmetic); a frame past the end of the system audio gets 0
// added and is still limited. The vector form in mix_pass.cpp follows it bit for bit.
inline constexpr float kSystemGain = 0.75f;
inline constexpr float kMixLimit = 1.0f;
inline float mix_sample(float mic, float system) {
  float v = mic + system * kSystemGain;
  if (v < -kMixLimit) v = -kMixLimit;
  if (v > kMixLimit) v = kMixLimit;
  return v;
}

// Sixteen running sums in 64-bit break the dependency chain of one long addition: within a block,
// the samples of whole groups of sixteen go to sums[i % 16], the last few of a block to sums[0].
struct LevelSums {
  static constexpr size_t kSums = 16;
  double s[kSums] = {};
  double total() const {
    double t = 0.0;
    for (double v : s) t += v;
    return t;
  }
};

// The microphone samples first_index .. first_index + mic.size() - 1 (all channels). With `system`
// (the values of frames system_first .. system_first + system_count - 1): each sample mixed by
// mix_sample. Without: the samples unchanged.
// Each result goes to the level and, through sample_to_i16, to pcm.
void mix_level_convert(std::span<const float> mic, size_t first_index, uint16_t channels, const float* system,
                       size_t system_first, size_t system_count, LevelSums& level, int16_t* pcm);

// The plain form of the same pass, which the vector forms must equal bit for bit (tests compare).
// The program keeps it: mix_level_convert runs it for a block's rest and where AVX2 is missing.
void mix_level_convert_scalar(std::span<const float> mic, size_t first_index, uint16_t channels, const float* system,
                              size_t system_first, size_t system_count, LevelSums& level, int16_t* pcm);

// downmix_into(samples, 2, out), bit for bit, eight frames at a time where the processor allows.
void downmix_stereo_into(std::span<const float> samples, float* out);

// The system audio as stop mixes it: downmixed to mono and linearly resampled to the microphone
// rate, produced for one window of microphone frames at a time straight from the buffer, so that
// neither the recording nor its mono copy is ever held whole. Each value equals what downmix_to_mono
// and linear_value_f64 give over the whole recording.
class SystemMixSource {
 public:
  SystemMixSource(const SampleBuffer& buffer, uint16_t channels, uint32_t from_rate, uint32_t to_rate)
      : buffer_(buffer), channels_(std::max<uint16_t>(channels, 1)), raw_size_(buffer.size()) {
    mono_length_ = (raw_size_ + channels_ - 1) / channels_;
    resampling_ = from_rate != to_rate;
    r_ = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    length_ = resampling_ ? linear_length(mono_length_, r_) : mono_length_;
  }

  // The number of values (frames at the microphone rate).
  size_t length() const { return length_; }

  // Values first .. first + out.size() - 1, all below length(); false when the buffer cannot be read.
  bool fill(size_t first, std::span<float> out) {
    if (out.empty()) return true;
    if (!resampling_) return mono(first, first + out.size(), out.data());
    const auto k_first = static_cast<size_t>(r_ * static_cast<double>(first));
    const auto k_last = static_cast<size_t>(r_ * static_cast<double>(first + out.size() - 1));
    if (!mono(k_first, std::min(k_last + 2, mono_length_))) return false;
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = linear_value_f64(mono_, mono_first_, mono_length_, r_ * static_cast<double>(first + i));
    return true;
  }

 private:
  // Loads the mono values begin .. end - 1 into `to` (end - begin values), or into mono_ (mono_first_
  // = begin) when `to` is null.
  bool mono(size_t begin, size_t end, float* to = nullptr) {
    if (to == nullptr) {
      mono_first_ = begin;
      mono_.resize(end - begin);
      to = mono_.data();
    }
    if (end == begin) return true;
    const size_t raw_begin = begin * channels_;
    const size_t raw_end = std::min(end * channels_, raw_size_);
    if (channels_ == 1) return buffer_.read(raw_begin, std::span<float>(to, raw_end - raw_begin));
    raw_.resize(raw_end - raw_begin);
    if (!buffer_.read(raw_begin, raw_)) return false;
    // Groups start at whole frames, so each mono value is the one downmix_to_mono gives.
    if (channels_ == 2)
      downmix_stereo_into(raw_, to);
    else
      downmix_into(raw_, channels_, to);
    return true;
  }
  const SampleBuffer& buffer_;
  uint16_t channels_;
  size_t raw_size_;
  size_t mono_length_ = 0;
  bool resampling_ = false;
  double r_ = 1.0;
  size_t length_ = 0;
  size_t mono_first_ = 0;
  std::vector<float> raw_;
  std::vector<float> mono_;
};

// What stop mixes: the microphone samples, and the system audio when it is mixed in.
struct MixInput {
  const SampleBuffer& mic;
  size_t mic_size;
  uint16_t mic_channels;
  uint32_t mic_rate;
  const SampleBuffer* system;  // null: the microphone alone
  uint16_t system_channels;
  uint32_t system_rate;
};

// The pass of stop over the whole recording: the blocks are read, mixed, measured and converted on
// `threads` worker threads (0: default_stop_workers()) and written in order by the calling thread,
// so the file is byte for byte what one thread would write. Returns the sum of the squares of the
// written samples, added block by block in order (the same for any number of threads).
Result<double> write_mixed_recording(const MixInput& input, WavWriter& writer, unsigned threads = 0);

// The workers stop uses.
unsigned default_stop_workers();

}  // namespace quillmar::recorder
