/*
 * Converts float samples to 16 bits one by one, and runs a fresh fvad detector at the program's
 * rate and mode over fixed frames of 16 kHz input.
 */
#include "support/speech_frames.hpp"

#include "vad/fvad.h"
#include "wav/wav_writer.hpp"

namespace quillmar::vad {

std::vector<int16_t> float_to_i16(std::span<const float> samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = sample_to_i16(samples[i]);
  return out;
}

bool count_speech_frames(std::span<const int16_t> samples_16k, FrameCounts& counts) {
  Fvad* detector = fvad_new();
  if (detector == nullptr) return false;
  fvad_set_sample_rate(detector, kDetectorRate);
  fvad_set_mode(detector, kDetectorMode);
  // Reset only after the detector exists, so a failed creation leaves the caller's counts
  // untouched.
  counts = {};
  // The bound keeps a trailing partial frame out of both counts; any fvad_process result other
  // than 1 counts as non-speech.
  for (size_t at = 0; at + kFrameLength <= samples_16k.size(); at += kFrameLength) {
    if (fvad_process(detector, samples_16k.data() + at, kFrameLength) == 1) ++counts.speech;
    ++counts.total;
  }
  fvad_free(detector);
  return true;
}

}  // namespace quillmar::vad
