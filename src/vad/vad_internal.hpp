#pragma once
// The detector's settings and what it counts, shared by speech_ratio (vad.cpp) and the tests'
// whole-buffer form of it.
#include <cstddef>
#include <cstdint>

namespace quillmar::vad {

inline constexpr int kDetectorRate = 16000;
inline constexpr int kDetectorMode = 0;
inline constexpr size_t kFrameLength = 480;  // 30 ms at 16 kHz

// Speech frames and all frames of consecutive 480-sample frames (a shorter rest is ignored).
struct FrameCounts {
  uint32_t speech = 0;
  uint32_t total = 0;
};

}  // namespace quillmar::vad
