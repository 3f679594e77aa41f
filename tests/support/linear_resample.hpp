#pragma once
// The whole-buffer forms of linear resampling that the program only runs windowed (the stop's
// system-audio mix, the speech detector's input): tests compare the windowed forms against them.
#include <cstdint>
#include <span>
#include <vector>

#include "audio_processing/linear_resample.hpp"

namespace quillmar {

// Any rate to any, interpolated in 64-bit: linear_value_f64 over the whole input.
std::vector<float> resample_linear_f64(std::span<const float> mono, uint32_t from_rate, uint32_t to_rate);

// To 16 kHz in 16 bits: linear_value_i16 over the whole input; at 16 kHz already (or empty) the
// samples come back unchanged.
std::vector<int16_t> resample_i16_to_16k(std::span<const int16_t> samples, uint32_t rate);

}  // namespace quillmar
