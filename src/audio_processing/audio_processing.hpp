#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "audio_processing/linear_resample.hpp"
#include "common/result.hpp"

namespace quillmar {

// Mono samples delivered piece by piece, so a long recording need not be held whole.
class MonoSource {
 public:
  virtual ~MonoSource() = default;
  // How many samples the source delivers in all.
  virtual size_t size() const = 0;
  // The next samples into `out`, as many as fit and remain; fewer only at the end.
  virtual size_t read(std::span<float> out) = 0;
  // Back to the first sample; false when that is not possible.
  virtual bool rewind() = 0;
};

// process_for_whisper over a source: the same result as over all its samples at once, while only
// the 16 kHz output is held.
std::vector<float> process_for_whisper(MonoSource& source, uint32_t sample_rate);

// The 16 kHz mono samples of a WAV file as transcription takes them: integer samples divided by
// 32767, float samples as they are (others skipped), several channels averaged with
// downmix_to_mono, then process_for_whisper; the file is streamed, not read whole. Fails with the
// WAV reader's text when the file cannot be opened.
Result<std::vector<float>> read_for_whisper(const std::filesystem::path& wav_path);

// Mono samples at sample_rate to 16 kHz with the windowed-sinc resampler; falls back to
// resample_linear when the resampler cannot be created or fails. Never fails.
std::vector<float> process_for_whisper(std::span<const float> samples, uint32_t sample_rate);

}  // namespace quillmar
