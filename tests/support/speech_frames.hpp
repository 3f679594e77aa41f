#pragma once
// The speech detector's steps over a whole buffer, which speech_ratio runs streamed: tests
// compare the two.
#include <cstdint>
#include <span>
#include <vector>

#include "vad/vad_internal.hpp"

namespace quillmar::vad {

// sample_to_i16 of each sample.
std::vector<int16_t> float_to_i16(std::span<const float> samples);

// Speech frames and all frames of consecutive 480-sample frames (a shorter rest is ignored); false
// when the detector cannot be created.
bool count_speech_frames(std::span<const int16_t> samples_16k, FrameCounts& counts);

}  // namespace quillmar::vad
