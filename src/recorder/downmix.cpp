/*
 * Averages interleaved frames into mono: downmix_into writes into caller memory, and
 * downmix_to_mono sizes a vector and delegates to it.
 */
#include "recorder/downmix.hpp"

namespace quillmar {

void downmix_into(std::span<const float> samples, size_t n, float* out) {
  // An n of 0 or 1 copies the input, which also keeps zero out of the divisions below.
  if (n <= 1) {
    for (size_t i = 0; i < samples.size(); ++i) out[i] = samples[i];
    return;
  }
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
    // An odd count leaves one sample: 5 samples give out[2] = samples[4] / 2.
    if (pairs < groups) out[pairs] = (0.0f + samples[2 * pairs]) / divisor;
    return;
  }
  // For example, n = 3 over 7 samples gives groups of 3, 3 and 1, each sum divided by 3.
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

}  // namespace quillmar
