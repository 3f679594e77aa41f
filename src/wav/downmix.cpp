/*
 * Averages each group of interleaved channel samples into one mono sample, in float or 16-bit
 * integer form. downmix_to_mono allocates its result and hands the work to downmix_into, while the
 * integer form keeps its own loop with 32-bit sums.
 */
#include "wav/downmix.hpp"

#include <algorithm>

namespace quillmar {

void downmix_into(std::span<const float> samples, size_t n, float* out) {
  // One channel, or n of 0, means no averaging: the samples are copied unchanged.
  if (n <= 1) {
    for (size_t i = 0; i < samples.size(); ++i) out[i] = samples[i];
    return;
  }
  // Ceiling division, so a trailing partial group still yields a sample: 5 samples with n = 2 give
  // 3 groups.
  const size_t groups = (samples.size() + n - 1) / n;
  const float divisor = static_cast<float>(n);
  if (n == 2) {
    // The common stereo case without the inner loop; the same additions in the same order.
    const size_t pairs = samples.size() / 2;
    for (size_t g = 0; g < pairs; ++g) {
      float sum = 0.0f;
      sum += samples[2 * g];
      sum += samples[2 * g + 1];
      out[g] = sum / divisor;
    }
    // With 5 samples, pairs is 2 and groups is 3, so out[2] = samples[4] / 2, as the general loop
    // would give for a group of one sample divided by n.
    if (pairs < groups) out[pairs] = (0.0f + samples[2 * pairs]) / divisor;
    return;
  }
  for (size_t g = 0; g < groups; ++g) {
    const size_t begin = g * n;
    const size_t end = begin + n < samples.size() ? begin + n : samples.size();
    float sum = 0.0f;
    for (size_t i = begin; i < end; ++i) sum += samples[i];
    out[g] = sum / divisor;
  }
}

std::vector<float> downmix_to_mono(std::span<const float> samples, size_t n) {
  if (n <= 1) return std::vector<float>(samples.begin(), samples.end());
  std::vector<float> out((samples.size() + n - 1) / n);
  downmix_into(samples, n, out.data());
  return out;
}

std::vector<int16_t> downmix_to_mono_i16(std::span<const int16_t> samples, size_t n) {
  if (n <= 1) return std::vector<int16_t>(samples.begin(), samples.end());
  const size_t groups = (samples.size() + n - 1) / n;
  std::vector<int16_t> out(groups);
  const auto divisor = static_cast<int32_t>(n);
  for (size_t g = 0; g < groups; ++g) {
    int32_t sum = 0;
    const size_t end = std::min(samples.size(), (g + 1) * n);
    for (size_t i = g * n; i < end; ++i) sum += samples[i];
    out[g] = static_cast<int16_t>(sum / divisor);  // C++ division truncates toward zero
  }
  return out;
}

}  // namespace quillmar
