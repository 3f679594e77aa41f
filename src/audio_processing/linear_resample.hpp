#pragma once
// Linear interpolation between sample rates. Every form puts output i at p = step x i (step = from
// rate / to rate), between input samples floor(p) and floor(p) + 1, counts samples past the end as 0
// and gives floor(n / step) outputs. The forms differ in arithmetic and sample type on purpose: each
// gives, bit for bit, the values its users have always been given.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmar {

// The number of outputs for n input samples.
inline size_t linear_length(size_t n, double step) { return static_cast<size_t>(static_cast<double>(n) / step); }

// Transcription's fallback to 16 kHz: interpolated in 32-bit float like the samples it stands in for;
// a rate of 0 gives nothing.
std::vector<float> resample_linear(std::span<const float> samples, uint32_t sample_rate);

// Stop's system audio, any rate to any, interpolated in 64-bit: the value at position p, read from a
// window of the input so that a long recording need not be held whole: `window` holds samples
// first, first + 1, ... of the `length` input samples, among them floor(p) and floor(p) + 1 as far as
// they are below `length`.
inline float linear_value_f64(std::span<const float> window, size_t first, size_t length, double p) {
  const auto k = static_cast<size_t>(p);
  const double a = k < length ? window[k - first] : 0.0;
  const double b = k + 1 < length ? window[k + 1 - first] : 0.0;
  return static_cast<float>(a + (p - static_cast<double>(k)) * (b - a));
}

// The speech detector's input to 16 kHz, streamed: the value at position p from its neighbours a
// (floor(p)) and b, interpolated in 64-bit, truncated toward zero and limited to 16 bits.
inline int16_t linear_value_i16(double a, double b, double p) {
  const auto k = static_cast<size_t>(p);
  double v = std::trunc(a + (p - static_cast<double>(k)) * (b - a));
  if (v < -32768.0) v = -32768.0;
  if (v > 32767.0) v = 32767.0;
  return static_cast<int16_t>(v);
}

}  // namespace quillmar
