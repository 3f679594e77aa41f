#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace quillmar {

// Sum of each group of n interleaved samples (32-bit float, left to right) divided by n; a trailing
// incomplete group is also divided by n.
std::vector<float> downmix_to_mono(std::span<const float> samples, size_t n);

// The same into `out`, which has room for ceil(size / n) samples.
void downmix_into(std::span<const float> samples, size_t n, float* out);

}  // namespace quillmar
