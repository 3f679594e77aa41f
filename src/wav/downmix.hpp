#pragma once
// Interleaved channels to mono, in the two sample forms the audio modules meet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmar {

// Sum of each group of n interleaved samples (32-bit float, left to right) divided by n; a trailing
// incomplete group is also divided by n.
std::vector<float> downmix_to_mono(std::span<const float> samples, size_t n);

// The same into `out`, which has room for ceil(size / n) samples.
void downmix_into(std::span<const float> samples, size_t n, float* out);

// The 16-bit form the speech detector takes: each group summed in 32-bit integers and divided by n,
// truncating toward zero (a shorter last group is also divided by n).
std::vector<int16_t> downmix_to_mono_i16(std::span<const int16_t> samples, size_t n);

}  // namespace quillmar
