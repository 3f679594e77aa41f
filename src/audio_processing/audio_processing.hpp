#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace quillmar {

// Mono samples at sample_rate to 16 kHz with the windowed-sinc resampler; falls back to
// resample_linear when the resampler cannot be created or fails. Never fails.
std::vector<float> process_for_whisper(std::span<const float> samples, uint32_t sample_rate);

// Plain linear interpolation to 16 kHz.
std::vector<float> resample_linear(std::span<const float> samples, uint32_t sample_rate);

}  // namespace quillmar
