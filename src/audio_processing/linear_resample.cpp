#include "audio_processing/linear_resample.hpp"

namespace quillmar {
namespace {

constexpr uint32_t k16k = 16000;

}  // namespace

std::vector<float> resample_linear(std::span<const float> samples, uint32_t sample_rate) {
  // A rate of 0 would make the step 0 and the length infinite; the callers never pass it: no samples.
  if (sample_rate == 0) return {};
  const size_t n = samples.size();
  const double q = static_cast<double>(sample_rate) / static_cast<double>(k16k);
  const size_t m = linear_length(n, q);
  std::vector<float> out(m);
  for (size_t i = 0; i < m; ++i) {
    const double p = q * static_cast<double>(i);
    const auto k = static_cast<size_t>(p);
    const float a = k < n ? samples[k] : 0.0f;
    const float b = k + 1 < n ? samples[k + 1] : 0.0f;
    const auto f = static_cast<float>(p - static_cast<double>(k));
    out[i] = a + (b - a) * f;
  }
  return out;
}

}  // namespace quillmar
