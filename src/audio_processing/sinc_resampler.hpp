#pragma once
// An asynchronous windowed-sinc resampler with a fixed input block size (one channel), configured
// as transcription needs it: a table of windowed sincs oversampled 128 times, linear interpolation
// between the two nearest table points, squared Blackman-Harris window, ratio fixed at creation.
//
// The resampler is one continuous stream: every block is appended to a history of 2 x sinc length
// samples, and the read position carries over from block to block. No delay is compensated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quillmar::audio_processing {

struct SincParameters {
  size_t sinc_len = 256;   // taps; rounded up to a multiple of 8
  float f_cutoff = 0.95f;  // relative to the lower Nyquist frequency
  size_t oversampling_factor = 128;
  bool avx512 = true;  // the AVX-512 path where the processor has it; false keeps to AVX2 at most
};

class SincFixedInResampler {
 public:
  // ratio = output rate / input rate. Fails for a ratio that is not a positive finite number, a
  // maximum relative ratio below 1, a block size of 0, or parameters out of range.
  static Result<SincFixedInResampler> create(double ratio, double max_relative_ratio, size_t block_size,
                                             const SincParameters& parameters = {});

  SincFixedInResampler(SincFixedInResampler&&) noexcept;
  SincFixedInResampler& operator=(SincFixedInResampler&&) noexcept;
  ~SincFixedInResampler();

  // Resamples exactly one block of block_size() samples and appends the output to `out`.
  // Fails (appending nothing) when the block has another length.
  Status process(std::span<const float> block, std::vector<float>& out);

  size_t block_size() const;
  // The most samples one call of process() can append.
  size_t output_frames_max() const;
  // Length of the filter in taps.
  size_t sinc_len() const;

 private:
  struct State;
  explicit SincFixedInResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The table the resampler interpolates in: the windowed sinc (squared Blackman-Harris window, cut-off
// relative to the Nyquist frequency) sampled at npoints x factor points and stored as `factor` rows
// of `npoints` taps, each row summing to about 1; row factor-1-n holds the points factor x p + n.
void build_sinc_table(float* table, size_t npoints, size_t factor, double cutoff);

}  // namespace quillmar::audio_processing
