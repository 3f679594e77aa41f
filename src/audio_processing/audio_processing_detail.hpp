#pragma once
// The road of process_for_whisper with a replaceable block resampler, so that tests can drive the
// failure paths (creation failure, block failure) that the real resampler never takes.
// The program keeps it: process_for_whisper is this road with make_sinc_resampler.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio_processing/audio_processing.hpp"
#include "common/result.hpp"

namespace quillmar::audio_processing {

class BlockResampler {
 public:
  virtual ~BlockResampler() = default;
  // Resamples one block of kBlockSize samples; appends its output to `out`.
  virtual Status process(std::span<const float> block, std::vector<float>& out) = 0;
  // The most samples one call can append.
  virtual size_t output_frames_max() const = 0;
};

inline constexpr uint32_t kTargetRate = 16000;
inline constexpr size_t kBlockSize = 4096;

// Creates the resampler for ratio = 16000 / input rate.
using BlockResamplerFactory = std::function<Result<std::unique_ptr<BlockResampler>>(double ratio)>;

// The windowed-sinc resampler with our fixed settings.
Result<std::unique_ptr<BlockResampler>> make_sinc_resampler(double ratio);
// The same; avx512 = false keeps it off its AVX-512 path (for comparing the paths).
Result<std::unique_ptr<BlockResampler>> make_sinc_resampler_with(double ratio, bool avx512);

std::vector<float> process_for_whisper_with(std::span<const float> samples, uint32_t sample_rate,
                                            const BlockResamplerFactory& factory);
std::vector<float> process_for_whisper_with(MonoSource& source, uint32_t sample_rate,
                                            const BlockResamplerFactory& factory);

}  // namespace quillmar::audio_processing
