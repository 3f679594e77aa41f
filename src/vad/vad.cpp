#include "vad/vad.hpp"

#include <cmath>

#include "common/log.hpp"
#include "common/wav_reader.hpp"
#include "recorder/downmix.hpp"
#include "vad/fvad.h"
#include "vad/vad_internal.hpp"

namespace quillmar {
namespace vad {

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

std::vector<int16_t> float_to_i16(std::span<const float> samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    float v = samples[i] * 32767.0f;
    if (std::isnan(v)) {
      out[i] = 0;
      continue;
    }
    if (v < -32768.0f) v = -32768.0f;
    if (v > 32767.0f) v = 32767.0f;
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

std::vector<int16_t> resample_i16_to_16k(std::span<const int16_t> samples, uint32_t rate) {
  if (rate == static_cast<uint32_t>(kDetectorRate) || samples.empty()) {
    return std::vector<int16_t>(samples.begin(), samples.end());
  }
  if (rate == 0) return {};  // never passed: a WAV file's rate is positive
  const size_t n = samples.size();
  const double q = static_cast<double>(rate) / static_cast<double>(kDetectorRate);
  const auto m = static_cast<size_t>(static_cast<double>(n) / q);
  std::vector<int16_t> out(m);
  for (size_t i = 0; i < m; ++i) {
    const double p = q * static_cast<double>(i);
    const auto k = static_cast<size_t>(p);
    const double a = k < n ? samples[k] : 0.0;
    const double b = k + 1 < n ? samples[k + 1] : 0.0;
    double v = std::trunc(a + (p - static_cast<double>(k)) * (b - a));
    if (v < -32768.0) v = -32768.0;
    if (v > 32767.0) v = 32767.0;
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

bool count_speech_frames(std::span<const int16_t> samples_16k, FrameCounts& counts) {
  Fvad* detector = fvad_new();
  if (detector == nullptr) return false;
  fvad_set_sample_rate(detector, kDetectorRate);
  fvad_set_mode(detector, kDetectorMode);
  counts = {};
  for (size_t at = 0; at + kFrameLength <= samples_16k.size(); at += kFrameLength) {
    if (fvad_process(detector, samples_16k.data() + at, kFrameLength) == 1) ++counts.speech;
    ++counts.total;
  }
  fvad_free(detector);
  return true;
}

}  // namespace vad

float speech_ratio(const std::string& wav_path) {
  // 1. Open.
  auto reader = WavReader::open(wav_path);
  if (!reader.ok()) {
    log::get(log::kVad)->warn("VAD konnte WAV nicht lesen ({}), überspringe Check.", reader.error());
    return 1.0f;
  }
  const WavSpec spec = reader.value().spec();

  // 2. Every sample as 16-bit mono.
  std::vector<int16_t> mono;
  if (spec.format == WavSampleFormat::Int) {
    std::vector<int16_t> samples = reader.value().read_i16();
    mono = spec.channels >= 2 ? vad::downmix_to_mono_i16(samples, spec.channels) : std::move(samples);
  } else {
    std::vector<float> samples = reader.value().read_f32();
    if (spec.channels >= 2) samples = downmix_to_mono(samples, spec.channels);
    mono = vad::float_to_i16(samples);
  }

  // 3. To 16 kHz.
  const std::vector<int16_t> at16k = vad::resample_i16_to_16k(mono, spec.sample_rate);

  // 4. Too short for one frame.
  if (at16k.size() < vad::kFrameLength) return 1.0f;

  // 5.-7. Classify the frames.
  vad::FrameCounts counts;
  if (!vad::count_speech_frames(at16k, counts)) {
    // The detector could not be created (memory exhausted): the file cannot be measured.
    log::get(log::kVad)->warn("VAD konnte WAV nicht lesen ({}), überspringe Check.", "Speicher erschöpft");
    return 1.0f;
  }
  const float ratio = static_cast<float>(counts.speech) / static_cast<float>(counts.total);

  // 8. Report.
  log::get(log::kVad)->info("VAD: {}/{} Frames mit Sprache ({:.0f}%)", counts.speech, counts.total, ratio * 100.0f);
  return ratio;
}

}  // namespace quillmar
