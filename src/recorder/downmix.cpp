#include "recorder/downmix.hpp"

namespace quillmar {

std::vector<float> downmix_to_mono(std::span<const float> samples, size_t n) {
  if (n <= 1) return std::vector<float>(samples.begin(), samples.end());
  const size_t groups = (samples.size() + n - 1) / n;
  std::vector<float> out(groups);
  const float divisor = static_cast<float>(n);
  for (size_t g = 0; g < groups; ++g) {
    const size_t begin = g * n;
    const size_t end = begin + n < samples.size() ? begin + n : samples.size();
    float sum = 0.0f;
    for (size_t i = begin; i < end; ++i) sum += samples[i];
    out[g] = sum / divisor;
  }
  return out;
}

}  // namespace quillmar
