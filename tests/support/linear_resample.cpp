/*
 * Whole-buffer reference resamplers built on linear_length and the per-sample interpolators.
 * Output sample i is read at input position i times from_rate/to_rate, so going from 48000 to
 * 16000 reads positions 0, 3, 6 and so on.
 */
#include "support/linear_resample.hpp"

namespace quillmar {

std::vector<float> resample_linear_f64(std::span<const float> mono, uint32_t from_rate, uint32_t to_rate) {
  const double r = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const size_t n = linear_length(mono.size(), r);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = linear_value_f64(mono, 0, mono.size(), r * static_cast<double>(i));
  return out;
}

std::vector<int16_t> resample_i16_to_16k(std::span<const int16_t> samples, uint32_t rate) {
  constexpr uint32_t k16k = 16000;
  // Same-rate or empty input is copied through unchanged; after that, a rate of 0 returns an empty
  // vector.
  if (rate == k16k || samples.empty()) return std::vector<int16_t>(samples.begin(), samples.end());
  if (rate == 0) return {};
  const size_t n = samples.size();
  const double q = static_cast<double>(rate) / static_cast<double>(k16k);
  const size_t m = linear_length(n, q);
  std::vector<int16_t> out(m);
  for (size_t i = 0; i < m; ++i) {
    const double p = q * static_cast<double>(i);
    const auto k = static_cast<size_t>(p);
    // A neighbour past the end reads as 0.0, so a position whose k+1 lies beyond the input mixes
    // the last sample with silence.
    const double a = k < n ? samples[k] : 0.0;
    const double b = k + 1 < n ? samples[k + 1] : 0.0;
    out[i] = linear_value_i16(a, b, p);
  }
  return out;
}

}  // namespace quillmar
