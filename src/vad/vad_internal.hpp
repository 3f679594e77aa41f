#pragma once
// The conversion steps of speech_ratio, exposed for tests.
#include <cstdint>
#include <span>
#include <vector>

namespace quillmar::vad {

inline constexpr int kDetectorRate = 16000;
inline constexpr int kDetectorMode = 0;
inline constexpr size_t kFrameLength = 480;  // 30 ms at 16 kHz

// x * 32767 limited to [-32768, 32767], truncated toward zero; NaN gives 0 (sample_to_i16 of each).
std::vector<int16_t> float_to_i16(std::span<const float> samples);

// Speech frames and all frames of consecutive 480-sample frames (a shorter rest is ignored).
struct FrameCounts {
  uint32_t speech = 0;
  uint32_t total = 0;
};
// Fails (returns false) when the detector cannot be created.
bool count_speech_frames(std::span<const int16_t> samples_16k, FrameCounts& counts);

}  // namespace quillmar::vad
